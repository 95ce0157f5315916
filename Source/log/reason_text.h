// The short reason that a check hands back to its caller, written into the
// caller's buffer (cut to size). Paired with reason_text.cpp.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "log.h"

// Formats the reason into reason (when it is not null and size is not 0) and
// returns false, so that a failing check can end with `return reason_text(...)`.
bool reason_text(char* reason, size_t size, const char* format, ...) LOG_PRINTF_FORMAT(3, 4);

// The same over a va_list, for a formatter of its own that writes into a
// buffer of a struct (the transfer's result).
bool reason_text_list(char* reason, size_t size, const char* format, va_list arguments) LOG_PRINTF_FORMAT(3, 0);
