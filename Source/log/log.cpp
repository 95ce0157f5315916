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

    // The line is put together first and written in one go, so lines from
    // several processes sharing the stream never interleave mid-line.
    char line_text[1024];
    int prefix = snprintf(line_text, sizeof(line_text), "%s %-5s %s:%d: ",
                          time_text, level_names[level], source_path, line);
    va_list args;
    va_start(args, format);
    int message = prefix >= 0 && (size_t)prefix < sizeof(line_text)
        ? vsnprintf(line_text + prefix, sizeof(line_text) - (size_t)prefix, format, args) : -1;
    va_end(args);
    if (message >= 0 && (size_t)(prefix + message) + 1 < sizeof(line_text)) {
        line_text[prefix + message] = '\n';
        fwrite(line_text, 1, (size_t)(prefix + message) + 1, stderr);
    } else {
        // Too long for the line buffer: written piece by piece instead.
        fprintf(stderr, "%s %-5s %s:%d: ", time_text, level_names[level], source_path, line);
        va_start(args, format);
        vfprintf(stderr, format, args);
        va_end(args);
        fputc('\n', stderr);
    }
    fflush(stderr);
}
