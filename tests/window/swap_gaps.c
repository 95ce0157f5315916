/* swap_gaps: an LD_PRELOAD library (Linux only) that times the buffer swaps of
 * a GLFW program. It wraps glfwSwapBuffers rather than glXSwapBuffers: GLFW
 * looks the GLX entry points up in the libGL it opened itself, past any
 * preloaded symbol, while the program calls glfwSwapBuffers through its own
 * dynamic link, which the preload does reach.
 *
 * QUORVANE_SWAP_GAPS_FILE names the file that receives, rewritten five times a
 * second by a thread of this library (so that the file system never holds up a
 * frame) and once more at exit:
 *   longest_gap_ms N   the longest time between two swaps
 *   swaps N            how many swaps there were
 *   since_last_ms N    time from the last swap to the moment of writing
 *   longest_gap_ended HH:MM:SS.mmm   when the longest gap ended, local time, to
 *                      set beside the program's log lines
 * The gaps are measured from the first swap on; start-up before it is not a gap.
 * Nothing is measured or written when the variable is unset. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef struct GLFWwindow GLFWwindow;
typedef void (*swap_function)(GLFWwindow*);

static struct {
    pthread_mutex_t lock;      /* over the figures below, never held during I/O */
    pthread_mutex_t file_lock; /* one writer of the report at a time */
    swap_function real_swap;
    const char* path;
    long long swaps;
    double last_swap;
    double longest_gap;
    struct timespec longest_gap_ended;
} gaps = {.lock = PTHREAD_MUTEX_INITIALIZER, .file_lock = PTHREAD_MUTEX_INITIALIZER};

static double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void write_report(void)
{
    pthread_mutex_lock(&gaps.lock);
    double now = now_seconds();
    double longest = gaps.longest_gap, since_last = gaps.swaps ? now - gaps.last_swap : 0.0;
    long long swaps = gaps.swaps;
    struct timespec ended = gaps.longest_gap_ended;
    pthread_mutex_unlock(&gaps.lock);

    pthread_mutex_lock(&gaps.file_lock);
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.tmp", gaps.path);
    FILE* file = fopen(temporary, "w");
    struct tm local;
    localtime_r(&ended.tv_sec, &local);
    if (file)
        fprintf(file, "longest_gap_ms %.1f\nswaps %lld\nsince_last_ms %.1f\nlongest_gap_ended %02d:%02d:%02d.%03ld\n",
                longest * 1000.0, swaps, since_last * 1000.0, local.tm_hour, local.tm_min, local.tm_sec,
                ended.tv_nsec / 1000000);
    if (file && fclose(file) == 0) rename(temporary, gaps.path); /* a reader never sees half a report */
    pthread_mutex_unlock(&gaps.file_lock);
}

static void* report_now_and_then(void* unused)
{
    (void)unused;
    for (;;) {
        usleep(200000);
        write_report();
    }
    return NULL;
}

void glfwSwapBuffers(GLFWwindow* window)
{
    if (!gaps.real_swap) {
        gaps.real_swap = (swap_function)dlsym(RTLD_NEXT, "glfwSwapBuffers");
        if (!gaps.real_swap) abort();
    }
    gaps.real_swap(window);
    if (!gaps.path) return;
    pthread_mutex_lock(&gaps.lock);
    double now = now_seconds();
    if (gaps.swaps > 0 && now - gaps.last_swap > gaps.longest_gap) {
        gaps.longest_gap = now - gaps.last_swap;
        clock_gettime(CLOCK_REALTIME, &gaps.longest_gap_ended);
    }
    gaps.last_swap = now;
    gaps.swaps++;
    pthread_mutex_unlock(&gaps.lock);
}

__attribute__((constructor)) static void start_reporting(void)
{
    const char* path = getenv("QUORVANE_SWAP_GAPS_FILE");
    if (!path || !*path) return;
    /* Only this process is measured: programs it starts do not inherit the file. */
    gaps.path = strdup(path);
    unsetenv("QUORVANE_SWAP_GAPS_FILE");
    pthread_t reporter;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&reporter, &attributes, report_now_and_then, NULL) != 0) gaps.path = NULL;
    pthread_attr_destroy(&attributes);
}

__attribute__((destructor)) static void report_at_exit(void)
{
    if (gaps.path) write_report();
}
