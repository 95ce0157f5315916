// Zip archives with one huge entry of zero bytes that costs almost nothing to make
// or to store: the entry's deflate data is one compressed MiB of zeros repeated,
// written by hand (zlib makes the piece once), so that a test can watch a
// gigabyte being unpacked from an archive of about a megabyte. Paired with
// large_zip.cpp.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Writes a zip archive at path: the small entries first (stored, Unix mode 0644),
// then huge_name with huge_mib MiB of zeros (deflated). false when it cannot be written.
bool make_zip_with_zeros(const std::string& path, const std::vector<std::pair<std::string, std::string>>& small,
                         const std::string& huge_name, unsigned int huge_mib);
