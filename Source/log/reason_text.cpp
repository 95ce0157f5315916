// The short reasons of the checks: see reason_text.h.
#include "reason_text.h"

#include <cstdarg>
#include <cstdio>

bool reason_text(char* reason, size_t size, const char* format, ...) {
    if (reason != nullptr && size > 0) {
        va_list arguments;
        va_start(arguments, format);
        vsnprintf(reason, size, format, arguments);
        va_end(arguments);
    }
    return false;
}
