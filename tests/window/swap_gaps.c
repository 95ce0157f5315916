/* swap_gaps: an LD_PRELOAD library (Linux only) that times the buffer swaps of
 * a GLFW program. It wraps glfwSwapBuffers rather than glXSwapBuffers: GLFW
 * looks the GLX entry points up in the libGL it opened itself, past any
 * preloaded symbol, while the program calls glfwSwapBuffers through its own
 * dynamic link, which the preload does reach.
 *
 * QUORVANE_SWAP_GAPS_FILE names the file that receives, rewritten at most ten
 * times a second and once more at exit:
 *   longest_gap_ms N   the longest time between two swaps
 *   swaps N            how many swaps there were
 *   since_last_ms N    time from the last swap to the moment of writing
 *   longest_gap_ended HH:MM:SS.mmm   when the longest gap ended, local time, to
 *                      set beside the program's log lines
 * The gaps are measured from the first swap on; start-up before it is not a gap.
 * Nothing is written when the variable is unset. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef struct GLFWwindow GLFWwindow;
typedef void (*swap_function)(GLFWwindow*);

static struct {
    swap_function real_swap;
    long long swaps;
    double last_swap;
    double longest_gap;
    double last_write;
    struct timespec longest_gap_ended;
} gaps;

static double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void write_report(double now)
{
    const char* path = getenv("QUORVANE_SWAP_GAPS_FILE");
    if (!path || !*path)
        return;
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.tmp", path);
    FILE* file = fopen(temporary, "w");
    if (!file)
        return;
    struct tm ended;
    localtime_r(&gaps.longest_gap_ended.tv_sec, &ended);
    fprintf(file, "longest_gap_ms %.1f\nswaps %lld\nsince_last_ms %.1f\nlongest_gap_ended %02d:%02d:%02d.%03ld\n",
            gaps.longest_gap * 1000.0, gaps.swaps, gaps.swaps ? (now - gaps.last_swap) * 1000.0 : 0.0, ended.tm_hour,
            ended.tm_min, ended.tm_sec, gaps.longest_gap_ended.tv_nsec / 1000000);
    if (fclose(file) == 0)
        rename(temporary, path);   /* a reader never sees half a report */
    gaps.last_write = now;
}

void glfwSwapBuffers(GLFWwindow* window)
{
    if (!gaps.real_swap) {
        gaps.real_swap = (swap_function)dlsym(RTLD_NEXT, "glfwSwapBuffers");
        if (!gaps.real_swap)
            abort();
    }
    gaps.real_swap(window);
    double now = now_seconds();
    if (gaps.swaps > 0 && now - gaps.last_swap > gaps.longest_gap) {
        gaps.longest_gap = now - gaps.last_swap;
        clock_gettime(CLOCK_REALTIME, &gaps.longest_gap_ended);
    }
    gaps.last_swap = now;
    gaps.swaps++;
    if (now - gaps.last_write >= 0.1)
        write_report(now);
}

__attribute__((destructor)) static void report_at_exit(void)
{
    write_report(now_seconds());
}
