// The launcher's own versions in the working folder; see launcher_versions.h.
#include "launcher_versions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "durable_file.h"
#include "log.h"
#include "name_value.h"
#include "platform.h"

enum { state_file_bytes_max = 8192 };

// ---- Module state ----------------------------------------------------------------
static struct {
    launcher_test_hook hook;
    void* argument;
    int points_passed;
} test_points;

void launcher_set_test_hook(launcher_test_hook hook, void* argument)
{
    test_points.hook = hook;
    test_points.argument = argument;
    test_points.points_passed = 0;
}

void launcher_test_point(const char* what)
{
    if (test_points.hook != nullptr) test_points.hook(++test_points.points_passed, what, test_points.argument);
}

// The launcher's own files are written through the steps the tests may end the process at.
static void pass_write_step(const char* what, void*)
{
    launcher_test_point(what);
}

bool launcher_write_file_atomically(const char* path, const char* bytes, size_t length, char* reason,
                                    size_t reason_size)
{
    // The result is not checked: a folder that cannot be made shows up as the replace below
    // failing, with its reason.
    platform_make_directory(LAUNCHER_FOLDER);
    storage_replace_options options = {};
    options.wait_ms = LAUNCHER_LOCK_WAIT_MS;
    options.step = pass_write_step;
    return storage_replace_file(path, bytes, length, reason, reason_size, &options);
}

// Whether the version's folder and program are what they seem: the version's
// grammar makes its folder name one plain name below launcher/ (digits, letters,
// dots and hyphens, never "." or ".."), and none of the way to the program may
// be a link (or a junction), which would start a program from elsewhere.
static bool version_folder_is_real(const version_record& version)
{
    // Both paths are built the same way launcher_version_folder and launcher_version_program build
    // them, so the check covers the exact path that would be started.
    char folder[LAUNCHER_PATH_BYTES];
    char program[LAUNCHER_PATH_BYTES];
    launcher_version_folder(version, folder, sizeof folder);
    launcher_version_program(version, program, sizeof program);
    // Only a result of 0 for each of the three passes, so any other value, whether a link or not,
    // makes the version's folder count as not real.
    return platform_is_link(LAUNCHER_FOLDER) == 0 && platform_is_link(folder) == 0 && platform_is_link(program) == 0;
}

// The text of a line of text (numbered from 1), without its line end.
static std::string line_text(const std::string& text, int number)
{
    // The loop skips number - 1 line ends. For "a\nb\r\nc" and number 2, the first '\n' is at 1
    // and at becomes 2. The substring is then "b\r", which gives "b". A number past the last line
    // leaves at as npos and gives "".
    size_t at = 0;
    for (int i = 1; i < number && at != std::string::npos; i++) {
        at = text.find('\n', at);
        at = at == std::string::npos ? at : at + 1;
    }
    if (at == std::string::npos) return "";
    // On a last line without '\n', find gives npos, and the huge length takes the substring to the
    // end of the text.
    std::string line = text.substr(at, text.find('\n', at) - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The context handed to take_state_line: the state being filled and the caller's reason buffer.
struct state_reading {
    launcher_versions* state;
    char* reason;
    size_t reason_size;
};

// Takes one line of launcher/state; false with the reason when it is damaged.
static bool take_state_line(const storage_line& line, void* context)
{
    state_reading* reading = static_cast<state_reading*>(context);
    launcher_versions* state = reading->state;
    // Rebuilt only for the messages, which show at most 60 characters of it.
    const std::string text = line.name + "=" + line.value;
    version_record version;
    // The value is parsed before the name is looked at, so even a line with an unknown name must
    // hold a valid version.
    if (!version_parse(line.value.c_str(), &version)) {
        snprintf(reading->reason, reading->reason_size, "%s: the line \"%.60s\" is no name=VERSION",
                 LAUNCHER_STATE_FILE, text.c_str());
        return false;
    }
    // Only current and previous are checked for links; refused lines are kept as they are.
    if ((line.name == "current" || line.name == "previous") && !version_folder_is_real(version)) {
        snprintf(reading->reason, reading->reason_size, "%s: the line \"%.60s\" names a folder reached through a link",
                 LAUNCHER_STATE_FILE, text.c_str());
        return false;
    }
    // A repeated current or previous line overwrites the earlier one. Repeated refused lines
    // collapse into one entry in launcher_refuse_version.
    if (line.name == "current") {
        state->has_current = true;
        state->current = version;
    } else if (line.name == "previous") {
        state->has_previous = true;
        state->previous = version;
    } else if (line.name == "refused") {
        launcher_refuse_version(state, version);
    }
    // Names a later launcher may add are skipped.
    return true;
}

bool launcher_versions_read(launcher_versions* state, char* reason, size_t reason_size)
{
    *state = launcher_versions();
    std::string text;
    int read = storage_read_file(LAUNCHER_STATE_FILE, state_file_bytes_max, &text);
    if (read == STORAGE_READ_MISSING) return true;
    if (read != STORAGE_READ_OK) {
        snprintf(reason, reason_size, "%s cannot be read or is too long", LAUNCHER_STATE_FILE);
        return false;
    }
    state_reading reading = {state, reason, reason_size};
    int line_number = 0;
    int walked = storage_read_lines(text, take_state_line, &reading, nullptr, &line_number);
    if (walked == STORAGE_LINES_OK) return true;
    // STOPPED means take_state_line already wrote the reason. Any other result is a line the
    // storage reader rejected at line_number, so the reason is built here. In both cases the
    // partly filled state is then cleared.
    if (walked != STORAGE_LINES_STOPPED)
        snprintf(reason, reason_size, "%s: the line \"%.60s\" is no name=VERSION", LAUNCHER_STATE_FILE,
                 line_text(text, line_number).c_str());
    *state = launcher_versions();
    return false;
}

// Writes current, then previous, then refused in the order they are held. An empty state still
// writes an empty file rather than removing it.
bool launcher_versions_write(const launcher_versions* state, char* reason, size_t reason_size)
{
    std::string text;
    char version[VERSION_TEXT_BYTES];
    if (state->has_current) {
        version_format(state->current, version, sizeof version);
        text += std::string("current=") + version + "\n";
    }
    if (state->has_previous) {
        version_format(state->previous, version, sizeof version);
        text += std::string("previous=") + version + "\n";
    }
    for (int i = 0; i < state->refused_count; i++) {
        version_format(state->refused[i], version, sizeof version);
        text += std::string("refused=") + version + "\n";
    }
    return launcher_write_file_atomically(LAUNCHER_STATE_FILE, text.data(), text.size(), reason, reason_size);
}

void launcher_version_folder(const version_record& version, char* path, size_t size)
{
    char text[VERSION_TEXT_BYTES];
    version_format(version, text, sizeof text);
    // For example, version 1.0.1 gives LAUNCHER_FOLDER, the separator, then "1.0.1".
    snprintf(path, size, "%s%c%s", LAUNCHER_FOLDER, PLATFORM_SEPARATOR, text);
}

void launcher_version_program(const version_record& version, char* path, size_t size)
{
    char folder[LAUNCHER_PATH_BYTES];
    launcher_version_folder(version, folder, sizeof folder);
    snprintf(path, size, "%s%c%s", folder, PLATFORM_SEPARATOR, LAUNCHER_PROGRAM_NAME);
}

bool launcher_version_refused(const launcher_versions* state, const version_record& version)
{
    for (int i = 0; i < state->refused_count; i++)
        if (version_equal(state->refused[i], version)) return true;
    return false;
}

void launcher_refuse_version(launcher_versions* state, const version_record& version)
{
    // Adding a version that is already refused changes nothing, so no slot is spent on it.
    if (launcher_version_refused(state, version)) return;
    if (state->refused_count == LAUNCHER_REFUSED_MAX) {
        // When full, entry 0 (the oldest) drops. For example, with 16 entries, 15 shift down one
        // place, the count becomes 15, and the new version lands at index 15.
        memmove(&state->refused[0], &state->refused[1], sizeof state->refused[0] * (LAUNCHER_REFUSED_MAX - 1));
        state->refused_count--;
    }
    state->refused[state->refused_count++] = version;
}

int launcher_crash_count(const version_record& version)
{
    std::string text;
    // A missing, unreadable or over-long file counts as no crashes.
    if (storage_read_file(LAUNCHER_CRASHES_FILE, state_file_bytes_max, &text) != STORAGE_READ_OK) return 0;
    size_t space = text.find(' ');
    version_record counted;
    if (space == std::string::npos || !version_parse(text.substr(0, space).c_str(), &counted) ||
        !version_equal(counted, version))
        return 0;
    // The count follows the first space. For "1.0.1 2\n" with version 1.0.1, atoi gives 2; a
    // negative or non-numeric count gives 0.
    int count = atoi(text.c_str() + space + 1);
    return count > 0 ? count : 0;
}

bool launcher_set_crash_count(const version_record& version, int count)
{
    if (count <= 0) {
        // A failed remove still counts as done when the file cannot be opened afterwards, such as
        // when it was never there. Only a file that is still present returns false.
        if (remove(LAUNCHER_CRASHES_FILE) == 0) return true;
        FILE* left = fopen(LAUNCHER_CRASHES_FILE, "rb");
        if (left == nullptr) return true;
        fclose(left);
        return false;
    }
    char version_text[VERSION_TEXT_BYTES];
    version_format(version, version_text, sizeof version_text);
    // Sixteen bytes more than the version leave room for the space, an int's digits and sign, the
    // newline and the terminator.
    char text[VERSION_TEXT_BYTES + 16];
    int length = snprintf(text, sizeof text, "%s %d\n", version_text, count);
    char reason[256];
    if (launcher_write_file_atomically(LAUNCHER_CRASHES_FILE, text, (size_t)length, reason, sizeof reason)) return true;
    // The reason stays local to this function, so the warning in the log is the only place it
    // appears.
    log_warn("launcher crash count: %s", reason);
    return false;
}
