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

std::string read_file(const std::string& path);              // "" when missing
void write_file(const std::string& path, const std::string& bytes);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
void remove_tree(const std::string& path);
