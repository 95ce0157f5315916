// The line files of the launcher's own (settings.ini, the trust state, a
// partial download's record, the launcher's versions, the validators of the
// kept record): lines "name=value", walked one at a time. Paired with
// name_value.cpp.
#pragma once

#include <stddef.h>

#include <string>

enum {
    // A longer line was never written by the launcher: as long as the
    // longest of its line files may be, so that a line is too long only where
    // its file would be too.
    STORAGE_LINE_BYTES_MAX = 16384
};

// One line: the text before the first separator and the text after it (which
// may hold the separator again), the line's number from 1.
struct storage_line {
    std::string name;
    std::string value;
    int number;
};

// What a walk takes as it finds it; all zero: strict "name=value".
struct storage_lines_options {
    const char* separator;  // null: "="
    // A line without the separator, or longer than STORAGE_LINE_BYTES_MAX, is
    // passed over instead of ending the walk.
    bool skip_other_lines;
};

enum storage_lines_result {
    STORAGE_LINES_OK = 0,
    STORAGE_LINES_STOPPED,         // visit returned false
    STORAGE_LINES_NOT_NAME_VALUE,  // a line without the separator
    STORAGE_LINES_TOO_LONG         // a line longer than STORAGE_LINE_BYTES_MAX
};

typedef bool (*storage_line_visitor)(const storage_line& line, void* context);

// Walks text's lines (ended by "\n" or "\r\n", the last one maybe by the end
// of the text), skipping blank lines and lines starting with '#', and hands
// each "name=value" line to visit. Ends at the first line visit refuses or, in
// the strict walk, at the first line that is not "name=value" or too long; the
// number of the line it ended at goes to *line_number (when not null).
int storage_read_lines(const std::string& text, storage_line_visitor visit, void* context,
                       const storage_lines_options* options = nullptr, int* line_number = nullptr);
