// What a launcher holding one release archive would fetch to update to
// another (quorvane-release delta-report OLD.zip NEW.zip), so that a maker
// sees an update's cost before publishing it. Paired with
// release_delta_report.cpp.
#pragma once

#include <cstddef>
#include <cstdio>

// The figures of one report.
struct delta_report {
    long long archive_size;       // of NEW
    int entries, entries_reused;  // of NEW; reused: copied whole from OLD
    bool chunks_indexed;          // NEW.chunks was beside NEW (a launcher fetches only what it names)
    long long index_size;         // NEW.chunks, 0 without
    int chunks, chunks_reused;    // of NEW's index; reused: every byte copied from OLD
    long long bytes_reused;       // copied from OLD
    long long bytes_planned;      // the planned ranges of NEW
    long long bytes_asked;        // the ranges asked for once joined as the transport joins them
    long long bytes_tail;         // NEW's last bytes, fetched first (with the central directory)
    long long bytes_total;        // tail + index + asked: what the launcher downloads
    int tail_requests;            // 1, or more when the central directory is larger than the first tail
    int requests;                 // tail, index and ranges, to a server that takes many ranges a request
    int requests_one_range;       // the same to a server that takes one range a request
};

// Works out the report of a launcher holding old_path updating to new_path:
// the plan from NEW's tail against OLD, refined with the chunk index beside
// NEW (new_path + ".chunks") against OLD's (beside OLD, else rebuilt from OLD).
// False, with the reason, when either archive cannot be read or no delta
// can be planned (the launcher would download NEW whole).
bool release_delta_report(const char* old_path, const char* new_path, delta_report* report, char* reason,
                          size_t reason_size);

// Prints the report as the tool shows it.
void release_delta_report_print(const delta_report* report, const char* old_path, const char* new_path, FILE* out);
