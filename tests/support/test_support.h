// Small helpers shared by the tests: scratch directories, files, captured stderr.
#pragma once

#include <string>

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
};

// Makes a directory the working directory for the scope; the old one comes back after.
struct scoped_chdir {
    std::string previous;
    explicit scoped_chdir(const std::string& path);
    ~scoped_chdir();
    scoped_chdir(const scoped_chdir&) = delete;
    scoped_chdir& operator=(const scoped_chdir&) = delete;
};

std::string read_file(const std::string& path);  // "" when missing
void write_file(const std::string& path, const std::string& bytes);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
void remove_tree(const std::string& path);

// A link at link to the folder target: a symbolic link on POSIX, a junction on
// Windows (which needs no privilege, unlike a symbolic link there). false when
// the system made none.
bool make_folder_link(const std::string& link, const std::string& target);

// A symbolic link at link to target (a folder or a file) as the Unix side
// makes it: symlink() on POSIX; under Wine /bin/ln started through Wine (Wine
// shows such a link to a folder as a reparse point, one to a file as a plain
// file). false where none can be made (Windows itself).
bool make_unix_link(const std::string& link, const std::string& target);

#if defined(_WIN32)
// POSIX's setenv and unsetenv, for the tests that set the program's settings
// through its environment.
int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
#endif

// An install of 2.0.0 over 1.0.0 in dir, cut short after its first step as the
// install journal leaves it: ddata/install.journal committed, the old
// rundata/Vintrel.exe moved aside into ddata/replaced, the new one waiting in
// ddata/staging, the version record still 1.0.0. Finished, it leaves
// rundata/Vintrel.exe "new program", rundata/user.cfg and the record 2.0.0. For
// the tests that check that a program finishes such an install first.
void write_interrupted_install(const std::string& dir);

// Whether a file without write permission keeps this process from writing it.
// Not for root on POSIX systems, nor for programs that Wine runs as root (Wine
// maps the read-only attribute to modes, which root passes). Found by trying.
bool read_only_files_hold();

// Text-like bytes (words, numbers, line ends) that deflate about as a
// program's data files do, the same for the same seed.
std::string test_text_bytes(unsigned seed, size_t size);

// Mixed bytes as a large asset pack holds them, the same for the same seed:
// pieces of text-like records and of random (already compressed) bytes.
std::string test_mixed_bytes(unsigned seed, size_t size);
