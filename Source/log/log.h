// The launcher's log: one line per message on standard error.
// Paired with log.cpp. Every module logs through the macros below, which pass
// the calling file (relative to the repository root) and line to log_emit.
#pragma once

enum log_level { LOG_TRACE = 0, LOG_DEBUG, LOG_INFO, LOG_WARN, LOG_ERROR, LOG_FATAL };

#if defined(__MINGW32__)
// MinGW builds use the C99-conforming printf family (__USE_MINGW_ANSI_STDIO).
#define LOG_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))
#elif defined(__GNUC__) || defined(__clang__)
#define LOG_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define LOG_PRINTF_FORMAT(fmt_index, first_arg)
#endif

// Writes "HH:MM:SS LEVEL source_path:line: message\n" to stderr and flushes it,
// unless level lies below the threshold. level must lie in LOG_TRACE..LOG_FATAL.
void log_emit(int level, const char* source_path, int line, const char* format, ...) LOG_PRINTF_FORMAT(4, 5);

// The threshold: lines of a lower level are dropped. LOG_TRACE, the default,
// keeps every line: a support log tells the steps that led to a failure.
void log_set_level(int level);
int log_get_level();

// The level a text names: "trace", "debug", "info", "warn", "error" or "fatal",
// in any case. false for anything else, *level untouched.
bool log_level_from_text(const char* text, int* level);

// Sets the threshold from the environment variable QUORVANE_LOG_LEVEL, else from
// setting (settings.ini's log_level=; null or "" when it names none). A value
// that names no level is logged (WARN) and ignored: the threshold stays.
void log_use_level_setting(const char* setting);

#define log_trace(...) log_emit(LOG_TRACE, __FILE__, __LINE__, __VA_ARGS__)
#define log_debug(...) log_emit(LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define log_info(...) log_emit(LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define log_warn(...) log_emit(LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define log_error(...) log_emit(LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define log_fatal(...) log_emit(LOG_FATAL, __FILE__, __LINE__, __VA_ARGS__)
