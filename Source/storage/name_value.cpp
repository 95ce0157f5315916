// Walking "name=value" lines; see name_value.h.
#include "name_value.h"

int storage_read_lines(const std::string& text, storage_line_visitor visit, void* context,
                       const storage_lines_options* options, int* line_number)
{
    // All zero: separator "=", and any other line ends the walk.
    static const storage_lines_options strict = {};
    if (options == nullptr) options = &strict;
    const std::string separator = options->separator != nullptr ? options->separator : "=";
    storage_line line;
    line.number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t length = end - start;
        // Only one '\r' before the '\n' is dropped.
        if (length > 0 && text[end - 1] == '\r') length--;
        const size_t line_start = start;
        // Advanced before any skip; a last line without '\n' sets start past the end, which ends
        // the loop.
        start = end + 1;
        line.number++;
        // Set before the skips, so a finished walk leaves the number of the last line, blank or
        // comment too.
        if (line_number != nullptr) *line_number = line.number;
        // '#' counts only as the line's first byte; skipped lines still count toward line numbers.
        if (length == 0 || text[line_start] == '#') continue;
        if (length > STORAGE_LINE_BYTES_MAX) {
            if (options->skip_other_lines) continue;
            return STORAGE_LINES_TOO_LONG;
        }
        const std::string body = text.substr(line_start, length);
        // The first separator splits the line: "a=b=c" gives name "a" and value "b=c".
        size_t at = body.find(separator);
        if (at == std::string::npos) {
            if (options->skip_other_lines) continue;
            return STORAGE_LINES_NOT_NAME_VALUE;
        }
        line.name.assign(body, 0, at);
        line.value.assign(body, at + separator.size(), std::string::npos);
        if (!visit(line, context)) return STORAGE_LINES_STOPPED;
    }
    return STORAGE_LINES_OK;
}
