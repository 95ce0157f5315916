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

// Writes "HH:MM:SS LEVEL source_path:line: message\n" to stderr and flushes it.
// level must lie in LOG_TRACE..LOG_FATAL.
void log_emit(int level, const char* source_path, int line, const char* format, ...) LOG_PRINTF_FORMAT(4, 5);

#define log_trace(...) log_emit(LOG_TRACE, __FILE__, __LINE__, __VA_ARGS__)
#define log_debug(...) log_emit(LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define log_info(...)  log_emit(LOG_INFO,  __FILE__, __LINE__, __VA_ARGS__)
#define log_warn(...)  log_emit(LOG_WARN,  __FILE__, __LINE__, __VA_ARGS__)
#define log_error(...) log_emit(LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define log_fatal(...) log_emit(LOG_FATAL, __FILE__, __LINE__, __VA_ARGS__)
