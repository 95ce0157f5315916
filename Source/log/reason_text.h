// The short reason that a check hands back to its caller, written into the
// caller's buffer (cut to size). Paired with reason_text.cpp.
#pragma once

#include <stddef.h>

#include "log.h"

// Formats the reason into reason (when it is not null and size is not 0) and
// returns false, so that a failing check can end with `return reason_text(...)`.
bool reason_text(char* reason, size_t size, const char* format, ...) LOG_PRINTF_FORMAT(3, 4);
