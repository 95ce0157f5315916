// The launcher's log: see log.h. Its one state is the threshold, read and set
// by any thread; no lock: each line is written in one go.
#include "log.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// Indexed by log_level, so the order must match the enum from LOG_TRACE to LOG_FATAL.
static const char* const level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

static const char level_variable[] = "QUORVANE_LOG_LEVEL";

struct log_state {
    // Atomic, so threads may read and set the threshold without a data race.
    std::atomic<int> threshold{LOG_TRACE};
};
static log_state logger;

void log_set_level(int level)
{
    // Out-of-range values are clamped, not rejected: 9 becomes LOG_FATAL and -2 becomes LOG_TRACE.
    if (level < LOG_TRACE) level = LOG_TRACE;
    if (level > LOG_FATAL) level = LOG_FATAL;
    logger.threshold = level;
}

int log_get_level()
{
    return logger.threshold;
}

bool log_level_from_text(const char* text, int* level)
{
    if (text == nullptr) return false;
    for (int candidate = LOG_TRACE; candidate <= LOG_FATAL; candidate++) {
        const char* name = level_names[candidate];
        size_t i = 0;
        while (name[i] != '\0' && tolower((unsigned char)text[i]) == tolower((unsigned char)name[i])) i++;
        // Both strings must end together: "Warn" matches WARN, while "warning" fails because
        // text[4] is 'i'.
        if (name[i] == '\0' && text[i] == '\0') {
            *level = candidate;
            return true;
        }
    }
    return false;
}

void log_use_level_setting(const char* setting)
{
    // The environment overrides the setting; an empty or unreadable environment value falls
    // through to the setting.
    const char* from_environment = getenv(level_variable);
    if (from_environment != nullptr && from_environment[0] != '\0') {
        int level = 0;
        if (log_level_from_text(from_environment, &level)) {
            log_set_level(level);
            return;
        }
        log_warn("log level: %s=\"%s\" names no level (trace, debug, info, warn, error, fatal); ignored",
                 level_variable, from_environment);
    }
    if (setting == nullptr || setting[0] == '\0') return;
    int level = 0;
    if (log_level_from_text(setting, &level))
        log_set_level(level);
    else
        log_warn("log level: log_level=\"%s\" in settings.ini names no level (trace, debug, info, warn, error, "
                 "fatal); ignored",
                 setting);
}

void log_emit(int level, const char* source_path, int line, const char* format, ...)
{
    // An out-of-range level is treated as FATAL, so it is never dropped and level_names is never
    // indexed outside its six entries.
    if (level < LOG_TRACE || level > LOG_FATAL) level = LOG_FATAL;
    // Relaxed ordering is enough, because no other data is published through the threshold.
    if (level < logger.threshold.load(std::memory_order_relaxed)) return;

    char time_text[16];
    time_t now = time(nullptr);
    struct tm local;
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    // strftime returns 0 when it fails, which leaves an empty time text.
    size_t length = strftime(time_text, sizeof(time_text), "%H:%M:%S", &local);
    time_text[length] = '\0';

    // The line is put together first and written in one go, so lines from
    // several processes sharing the stream never interleave mid-line.
    char line_text[1024];
    int prefix =
        snprintf(line_text, sizeof(line_text), "%s %-5s %s:%d: ", time_text, level_names[level], source_path, line);
    va_list args;
    va_start(args, format);
    // vsnprintf returns the full length the message needed, even when it was cut; the check keeps
    // a cut-off prefix from giving a bad offset.
    int message = prefix >= 0 && (size_t)prefix < sizeof(line_text)
                      ? vsnprintf(line_text + prefix, sizeof(line_text) - (size_t)prefix, format, args)
                      : -1;
    va_end(args);
    // One byte is kept for the newline, which overwrites the NUL. A 40-byte prefix with a 983-byte
    // message gives 1024, which is not below 1024, so it takes the fallback.
    if (message >= 0 && (size_t)(prefix + message) + 1 < sizeof(line_text)) {
        line_text[prefix + message] = '\n';
        fwrite(line_text, 1, (size_t)(prefix + message) + 1, stderr);
    } else {
        // Too long for the line buffer: written piece by piece instead.
        fprintf(stderr, "%s %-5s %s:%d: ", time_text, level_names[level], source_path, line);
        // The first pass used up args, so it must be started again before it is read a second
        // time.
        va_start(args, format);
        vfprintf(stderr, format, args);
        va_end(args);
        fputc('\n', stderr);
    }
    fflush(stderr);
}
