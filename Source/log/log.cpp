// The launcher's log: see log.h. No state, no lock, no filter: every level is written.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

static const char* const level_names[] = { "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL" };

void log_emit(int level, const char* source_path, int line, const char* format, ...)
{
    if (level < LOG_TRACE || level > LOG_FATAL)
        level = LOG_FATAL;

    char time_text[16];
    time_t now = time(nullptr);
    struct tm local;
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    size_t length = strftime(time_text, sizeof(time_text), "%H:%M:%S", &local);
    time_text[length] = '\0';

    fprintf(stderr, "%s %-5s %s:%d: ", time_text, level_names[level], source_path, line);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}
