// The short reasons of the checks: see reason_text.h.
#include "reason_text.h"

#include <cstdarg>
#include <cstdio>

bool reason_text_list(char* reason, size_t size, const char* format, va_list arguments)
{
    // With a null buffer or size 0 nothing is written, but false is still returned.
    if (reason != nullptr && size > 0) vsnprintf(reason, size, format, arguments);
    return false;
}

bool reason_text(char* reason, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The result is ignored: it is always false, and so is this function's.
    reason_text_list(reason, size, format, arguments);
    va_end(arguments);
    return false;
}
