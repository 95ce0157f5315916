// Unpacking zip archives: where entries land, their data, modes and times, what is
// refused, and how damaged archives fail. The archives are made here with libzip's writer.
#include "archive.h"

#include "large_zip.h"
#include "platform.h"
#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

namespace fs = std::filesystem;

// ---- Making archives ----

struct entry {
    // Stored exactly as given: slashes, backslashes, dots and bytes that are not UTF-8 reach the
    // archive unchanged, so the extractor's handling of each can be tested.
    std::string name;
    std::string data;
    // Directory entries are added with zip_dir_add and carry no data.
    bool directory = false;
    bool set_attributes = false;  // otherwise libzip's defaults (Unix, 0666 files, 0777 directories)
    // The host recorded beside the attributes; the extractor reads the same bits differently by
    // host, as the link test shows for ZIP_OPSYS_DOS.
    zip_uint8_t host = ZIP_OPSYS_UNIX;
    // For a Unix host the mode sits in the upper 16 bits, which is why the tests shift their modes
    // left by 16.
    zip_uint32_t attributes = 0;
    bool stored = false;  // otherwise deflated
    // 0 means unset, so a test cannot ask for the epoch itself.
    time_t modified = 0;  // 0: left to libzip
};

// The default data gives an entry some content when a test cares only about its name.
static entry file(const std::string& name, const std::string& data = "data of a file\n")
{
    entry e;
    e.name = name;
    e.data = data;
    return e;
}

static entry directory(const std::string& name)
{
    entry e;
    e.name = name;
    e.directory = true;
    return e;
}

// The modifiers take the entry by value and return a changed copy, so they nest, as in
// stored(file("x")).
static entry with_attributes(entry e, zip_uint8_t host, zip_uint32_t attributes)
{
    e.set_attributes = true;
    e.host = host;
    e.attributes = attributes;
    return e;
}

static entry stored(entry e)
{
    e.stored = true;
    return e;
}

static void make_archive(const std::string& path, const std::vector<entry>& entries)
{
    int error = 0;
    // ZIP_TRUNCATE replaces release.zip left by an earlier call in the same test.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << error;
    for (const entry& e : entries) {
        zip_int64_t index;
        if (e.directory) {
            index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_GUESS);
        } else {
            // With 0 as the last argument libzip does not free the buffer and reads e.data only at
            // zip_close, while entries is still alive.
            zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
            ASSERT_NE(source, nullptr);
            index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_GUESS);
            // The source is the caller's to free only when zip_file_add failed; on success the
            // archive owns it.
            if (index < 0) zip_source_free(source);
        }
        ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
        if (e.set_attributes) {
            ASSERT_EQ(zip_file_set_external_attributes(archive, (zip_uint64_t)index, 0, e.host, e.attributes), 0);
        }
        if (e.stored) {
            ASSERT_EQ(zip_set_file_compression(archive, (zip_uint64_t)index, ZIP_CM_STORE, 0), 0);
        }
        if (e.modified) {
            ASSERT_EQ(zip_file_set_mtime(archive, (zip_uint64_t)index, e.modified, 0), 0);
        }
    }
    // The archive is written only here; when zip_close fails the archive stays open, so
    // zip_strerror can still be read from it.
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// libzip's writer removes an archive without entries, so this one is written by hand:
// the end-of-central-directory record alone.
static const std::string empty_archive = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// ---- Watching an extraction ----

// The path an entry is reported by: the destination, the platform's separator,
// then the entry's name with its slashes as stored.
static std::string in_rundata(const std::string& name)
{
    // in_rundata("a/k.txt") is "rundata/a/k.txt" on POSIX and "rundata\\a/k.txt" on Windows: only
    // the join uses the platform separator.
    return "rundata" + std::string(1, PLATFORM_SEPARATOR) + name;
}

struct recorder {
    std::vector<std::string> paths;
    // With stop_at 3 the third report answers -1, after three entries have been written.
    size_t stop_at = 0;  // the call (1-based) that answers -1; 0: never
};

static int record_entry(const char* path, void* argument)
{
    recorder* r = static_cast<recorder*>(argument);
    r->paths.push_back(path);
    return r->paths.size() == r->stop_at ? -1 : 0;
}

// Every path below root, relative to it, sorted; directories end in a slash.
static std::vector<std::string> tree(const std::string& root)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // generic_string gives forward slashes on Windows too, so one expected list serves both
        // systems.
        std::string name = fs::relative(it->path(), root).generic_string();
        // The iterator does not follow links to directories by default, so such a link is listed
        // like a file, without the slash.
        names.push_back(it->is_directory() && !it->is_symlink() ? name + "/" : name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

static unsigned int mode_of(const std::string& path)
{
    struct stat status;
    // 07777 keeps the setuid, setgid and sticky bits as well, so a test sees whether they were
    // dropped; 0xFFFFFFFF marks a missing path and matches no mode.
    return stat(path.c_str(), &status) == 0 ? (unsigned int)(status.st_mode & 07777) : 0xFFFFFFFFu;
}

static unsigned int current_umask()
{
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Deterministic bytes that deflate cannot shrink.
static std::string noise(size_t size, unsigned int seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) {
        // Each step updates the seed and takes the bits from 16 up, giving bytes in which deflate
        // finds nothing to shrink.
        seed = seed * 1103515245u + 12345u;
        bytes[i] = (char)(seed >> 16);
    }
    return bytes;
}

struct Archive : testing::Test {
    // Members are built in order and destroyed in reverse: scratch exists before here enters it,
    // and here leaves it before scratch is removed.
    temp_dir scratch;
    scoped_chdir here{scratch.path};
    recorder seen;

    int extract(const std::vector<entry>& entries, const char* destination = "rundata")
    {
        // Each call writes release.zip afresh in the scratch directory, replacing the previous
        // one.
        make_archive("release.zip", entries);
        return extract_archive("release.zip", destination, record_entry, &seen);
    }
};

// ---- Where entries land ----

TEST_F(Archive, EmptyArchiveSucceedsAndCreatesNothingNotEvenTheDestination)
{
    // Written by hand, since libzip's writer drops an archive with no entries.
    write_file("release.zip", empty_archive);
    EXPECT_EQ(extract_archive("release.zip", "rundata", record_entry, &seen), 0);
    // The destination is made only when an entry needs it.
    EXPECT_FALSE(path_exists("rundata"));
    EXPECT_TRUE(seen.paths.empty());
}

TEST_F(Archive, EntriesLandBelowTheDestinationAndAreReportedByTheirFullPath)
{
    const struct {
        const char* destination;
        entry item;
        const char* reported;
        const char* reported_on_windows;  // a backslash after the destination; backslashes in names kept
        const char* on_disk;              // relative to the scratch directory; a directory ends in '/'
    } cases[] = {
        {"rundata", file("bin/app.dat", "app"), "rundata/bin/app.dat", "rundata\\bin/app.dat", "rundata/bin/app.dat"},
        {"rundata/", file("bin/app.dat", "app"), "rundata/bin/app.dat", "rundata/bin/app.dat", "rundata/bin/app.dat"},
        {"a/b/rundata", file("app.dat", "app"), "a/b/rundata/app.dat", "a/b/rundata\\app.dat", "a/b/rundata/app.dat"},
        {"rundata", directory("docs/"), "rundata/docs/", "rundata\\docs/", "rundata/docs/"},
        {"rundata", file("/rooted.txt", "app"), "rundata//rooted.txt", "rundata\\/rooted.txt", "rundata/rooted.txt"},
        {"rundata", file("a\\b.txt", "app"), "rundata/a/b.txt", "rundata\\a\\b.txt", "rundata/a/b.txt"},
        {"rundata", file("notes..txt", "app"), "rundata/notes..txt", "rundata\\notes..txt", "rundata/notes..txt"},
    };
    // "rundata/" adds no second separator; "/rooted.txt" lands inside the destination though its
    // report keeps both slashes; on POSIX a backslash splits a name into folders, on Windows it is
    // reported as stored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.name + " into " + c.destination);
        // Each case starts from nothing, including the a/b prefix made by the third case.
        remove_tree("rundata");
        remove_tree("a");
        seen.paths.clear();
        ASSERT_EQ(extract({c.item}, c.destination), 0);
        EXPECT_EQ(seen.paths,
                  std::vector<std::string>{PLATFORM_SEPARATOR == '\\' ? c.reported_on_windows : c.reported});
        std::string on_disk = c.on_disk;
        if (on_disk.back() == '/') {
            EXPECT_TRUE(is_directory(on_disk));
        } else {
            EXPECT_FALSE(is_directory(on_disk));
            EXPECT_EQ(read_file(on_disk), "app");
        }
    }
    // The leading slash of "/rooted.txt" must not reach the file system's root.
    EXPECT_FALSE(path_exists("/rooted.txt"));
}

TEST_F(Archive, EntriesAreUnpackedInTheOrderOfTheCentralDirectory)
{
    // Entries are reported in the order they were added, not sorted, and a/k.txt gets its parent
    // folder without an entry of its own.
    ASSERT_EQ(extract({file("z.txt"), directory("m/"), file("a/k.txt"), file("m/b.txt"), file("a/c/d.txt")}), 0);
    EXPECT_EQ(seen.paths, (std::vector<std::string>{in_rundata("z.txt"), in_rundata("m/"), in_rundata("a/k.txt"),
                                                    in_rundata("m/b.txt"), in_rundata("a/c/d.txt")}));
    EXPECT_EQ(tree("rundata"),
              (std::vector<std::string>{"a/", "a/c/", "a/c/d.txt", "a/k.txt", "m/", "m/b.txt", "z.txt"}));
}

TEST_F(Archive, DirectoriesAreFoundAgainAfterTheWalkLeavesThem)
{
    // Walks that go back to a parent, a sibling and an earlier directory.
    ASSERT_EQ(
        extract({file("a/b/1"), file("a/2"), file("a/c/3"), file("a/b/4"), file("d/5"), file("a/b/e/6"), file("7")}),
        0);
    EXPECT_EQ(tree("rundata"), (std::vector<std::string>{"7", "a/", "a/2", "a/b/", "a/b/1", "a/b/4", "a/b/e/",
                                                         "a/b/e/6", "a/c/", "a/c/3", "d/", "d/5"}));
}

TEST_F(Archive, EntryNamesKeepTheirBytesAsStored)
{
    // Not UTF-8: read back as stored, not converted from code page 437.
    std::string name = "caf\xe9.txt";
    ASSERT_EQ(extract({file(name, "x")}), 0);
    EXPECT_EQ(read_file("rundata/" + name), "x");
    EXPECT_EQ(seen.paths, std::vector<std::string>{in_rundata(name)});
}

// ---- Data and times ----

TEST_F(Archive, DataIsWrittenByteForByteAcrossManyReads)
{
    // Just over 3 MiB with an odd tail, so the data spans many reads and ends on a partial one.
    std::string big = noise(3 * 1024 * 1024 + 17, 7);
    std::string text;
    while (text.size() < 2 * 1024 * 1024)
        text += "line of very compressible text " + std::to_string(text.size() % 97) + "\n";
    // The same bytes both deflated and stored cover both ways of reading; empty.txt checks that a
    // zero-length entry still makes a file.
    ASSERT_EQ(extract({file("big.bin", big), stored(file("big-stored.bin", big)), file("text.txt", text),
                       file("empty.txt", "")}),
              0);
    // EXPECT_TRUE instead of EXPECT_EQ, so a mismatch does not print megabytes of data.
    EXPECT_TRUE(read_file("rundata/big.bin") == big);
    EXPECT_TRUE(read_file("rundata/big-stored.bin") == big);
    EXPECT_TRUE(read_file("rundata/text.txt") == text);
    EXPECT_TRUE(path_exists("rundata/empty.txt"));
    EXPECT_EQ(read_file("rundata/empty.txt"), "");
}

TEST_F(Archive, FilesKeepTheEntrysModificationTime)
{
    const time_t when = 1614834368;  // 2021-03-04, an even second as the zip format keeps them
    entry e = file("bin/app.dat");
    e.modified = when;
    ASSERT_EQ(extract({e}), 0);
    struct stat status;
    ASSERT_EQ(stat("rundata/bin/app.dat", &status), 0);
    EXPECT_EQ(status.st_mtime, when);
}

TEST_F(Archive, ExistingFileIsOverwrittenAndCutToTheNewLength)
{
    fs::create_directories("rundata");
    write_file("rundata/app.dat", "an older and much longer content");
    // The new data is shorter than the old, so a missing truncation would leave the old tail
    // behind.
    ASSERT_EQ(extract({file("app.dat", "new")}), 0);
    EXPECT_EQ(read_file("rundata/app.dat"), "new");
}

// ---- Modes and links ----

TEST_F(Archive, StoredUnixModeIsAppliedWithoutItsSpecialBits)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Unix modes; on Windows only the read-only attribute exists";
#endif
    // The mode a new file gets when no Unix mode is applied: with umask 022 it is 0644.
    const unsigned int fresh = 0666 & ~current_umask();
    const struct {
        entry item;
        const char* path;
        unsigned int mode;
    } cases[] = {
        {with_attributes(file("run.sh"), ZIP_OPSYS_UNIX, 0100755u << 16), "rundata/run.sh", 0755},
        {with_attributes(file("notes.txt"), ZIP_OPSYS_UNIX, 0100640u << 16), "rundata/notes.txt", 0640},
        {with_attributes(file("setuid"), ZIP_OPSYS_UNIX, 0104755u << 16), "rundata/setuid", 0755},
        {with_attributes(file("sticky"), ZIP_OPSYS_UNIX, 0103777u << 16), "rundata/sticky", 0777},
        {with_attributes(file("private/"), ZIP_OPSYS_UNIX, 040700u << 16), "rundata/private", 0700},
        // Archives made on Windows keep only MS-DOS attributes: no mode is applied.
        {with_attributes(file("windows.exe"), ZIP_OPSYS_DOS, 0x20), "rundata/windows.exe", fresh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.name);
        remove_tree("rundata");
        entry item = c.item;
        // The table builds everything with file(); a name ending in '/' becomes a directory entry
        // here, as for "private/".
        item.directory = item.name.back() == '/';
        ASSERT_EQ(extract({item}), 0);
        // std::oct prints the actual mode in octal when it differs.
        EXPECT_EQ(mode_of(c.path), c.mode) << std::oct << mode_of(c.path);
    }
}

TEST_F(Archive, DirectoryModesAreAppliedOnceTheirFilesAreIn)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Unix directory modes; Windows folders have no such permissions";
#endif
    // Root can write into closed directories, so the order in which modes are applied could not be
    // seen.
    if (!read_only_files_hold())
        GTEST_SKIP() << "root writes into closed directories; the unprivileged run covers this";
    // Directory entries come before their files, closed (000), read-only (0500) or
    // without search permission (0600, as Python's zipfile writes directories).
    const zip_uint32_t dir_mode = 040000u;
    // 040000 marks a directory in the mode; each mode is shifted into the upper 16 bits for the
    // Unix host.
    ASSERT_EQ(
        extract({with_attributes(directory("none/"), ZIP_OPSYS_UNIX, (dir_mode | 0000) << 16), file("none/a.txt", "a"),
                 with_attributes(directory("none/ro/"), ZIP_OPSYS_UNIX, (dir_mode | 0500) << 16),
                 file("none/ro/b.txt", "b"), with_attributes(directory("py/"), ZIP_OPSYS_UNIX, (dir_mode | 0600) << 16),
                 file("py/c.txt", "c")}),
        0);
    // A 000 directory that still received a.txt shows that its mode was applied only after its
    // files were written.
    EXPECT_EQ(mode_of("rundata/none"), 0u);
    EXPECT_EQ(mode_of("rundata/py"), 0600u);
    // Opened again so the checks below can look inside; rundata/none/ro can be stat'ed only with
    // search permission on rundata/none.
    for (const char* dir : {"rundata/none", "rundata/py"}) ASSERT_EQ(chmod(dir, 0700), 0);
    EXPECT_EQ(mode_of("rundata/none/ro"), 0500u);
    EXPECT_EQ(read_file("rundata/none/a.txt"), "a");
    EXPECT_EQ(read_file("rundata/none/ro/b.txt"), "b");
    EXPECT_EQ(read_file("rundata/py/c.txt"), "c");
    // Three directories and three files, each reported once.
    EXPECT_EQ(seen.paths.size(), 6u);
}

TEST_F(Archive, SymbolicLinkEntriesWriteNothingButAreReported)
{
    // 0120000 marks a symbolic link in the mode; a link entry's data is its target's name.
    const zip_uint32_t link = 0120777u << 16;
    ASSERT_EQ(extract({file("target.txt", "t"), with_attributes(file("unix-link", "target.txt"), ZIP_OPSYS_UNIX, link),
                       with_attributes(file("mac-link", "target.txt"), ZIP_OPSYS_OS_X, link),
                       // The same bits from another host are no link: the data is written.
                       with_attributes(file("dos-file", "target.txt"), ZIP_OPSYS_DOS, link)}),
              0);
    // For Unix and macOS hosts neither a link nor a file holding the target name is created.
    EXPECT_FALSE(path_exists("rundata/unix-link"));
    EXPECT_FALSE(path_exists("rundata/mac-link"));
    // For a DOS host the same bits are no link, so the data lands in an ordinary file.
    EXPECT_EQ(read_file("rundata/dos-file"), "target.txt");
    EXPECT_EQ(seen.paths, (std::vector<std::string>{in_rundata("target.txt"), in_rundata("unix-link"),
                                                    in_rundata("mac-link"), in_rundata("dos-file")}));
}

// ---- Stopping ----

TEST_F(Archive, ReadOnlyExistingFileStopsTheExtractionAtThatEntry)
{
    if (!read_only_files_hold()) GTEST_SKIP() << "read-only files are writable for this process (Wine run as root)";
    fs::create_directories("rundata");
    write_file("rundata/two.txt", "kept");
    // 0444 leaves the existing file unwritable; the extraction must fail there rather than replace
    // it.
    ASSERT_EQ(chmod("rundata/two.txt", 0444), 0);
    EXPECT_EQ(extract({file("one.txt", "1"), file("two.txt", "2"), file("three.txt", "3")}), -1);
    EXPECT_EQ(read_file("rundata/one.txt"), "1");
    EXPECT_EQ(read_file("rundata/two.txt"), "kept");
    EXPECT_FALSE(path_exists("rundata/three.txt"));
    // The failed entry is not reported, only the one written before it.
    EXPECT_EQ(seen.paths, std::vector<std::string>{in_rundata("one.txt")});
}

TEST_F(Archive, ExistingSymbolicLinksAreReplacedNotWrittenThrough)
{
    // A link to a file where the archive has a file, and a link to a folder where
    // it has a folder: both give way, and nothing outside changes.
#if defined(_WIN32)
    GTEST_SKIP() << "making symbolic links needs a privilege on Windows; the POSIX run covers this";
#endif
    write_file("outside.txt", "outside");
    fs::create_directories("elsewhere");
    fs::create_directories("rundata");
    // Absolute targets, since a relative one would be resolved from rundata.
    fs::create_symlink(scratch / "outside.txt", "rundata/app.dat");
    fs::create_symlink(scratch / "elsewhere", "rundata/plug");
    // plug/pwned.txt would land in elsewhere if the extractor followed the link to the folder.
    EXPECT_EQ(extract({file("app.dat", "replaced"), file("plug/pwned.txt", "inside")}), 0);
    EXPECT_EQ(read_file("outside.txt"), "outside");
    EXPECT_TRUE(fs::is_empty("elsewhere"));
    EXPECT_FALSE(fs::is_symlink("rundata/app.dat"));
    EXPECT_FALSE(fs::is_symlink("rundata/plug"));
    EXPECT_EQ(read_file("rundata/app.dat"), "replaced");
    EXPECT_EQ(read_file("rundata/plug/pwned.txt"), "inside");
}

TEST_F(Archive, NegativeCallbackResultStopsAfterThatEntry)
{
    seen.stop_at = 3;
    EXPECT_EQ(extract({file("1"), file("2"), file("3"), file("4"), file("5")}), -1);
    EXPECT_EQ(seen.paths.size(), 3u);
    // The third entry is already written when its report answers -1, so three files exist and no
    // fourth.
    EXPECT_EQ(tree("rundata"), (std::vector<std::string>{"1", "2", "3"}));
}

// ---- Cancel, syncing and counting files ----

struct cancel_watch {
    int asked = 0;
    int answer_true_at = 0;  // the question (1-based) answered with true; 0: never
};

static bool count_and_maybe_cancel(void* argument)
{
    cancel_watch* watch = static_cast<cancel_watch*>(argument);
    // Counts every question and answers true only on the chosen one.
    return ++watch->asked == watch->answer_true_at;
}

TEST_F(Archive, CancelIsAskedAtLeastOncePerMebibyteInsideAnEntryAndStopsThere)
{
    ASSERT_TRUE(make_zip_with_zeros("release.zip", {{"first.txt", "first"}}, "data/zeros.bin", 64));
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "files synced" : "not synced");
        remove_tree("rundata");
        cancel_watch watch;
        // The second member is the argument handed to the cancel function; here it is set after
        // the brace list.
        extract_options options = {nullptr, nullptr, count_and_maybe_cancel, sync};
        options.argument = &watch;
        ASSERT_EQ(extract_archive_with("release.zip", "rundata", &options), 0);
        // One question per MiB at least: 64 for the 64 MiB entry.
        EXPECT_GE(watch.asked, 64);  // 64 MiB in one entry
        EXPECT_EQ(read_file("rundata/first.txt"), "first");
        EXPECT_EQ(fs::file_size("rundata/data/zeros.bin"), 64u << 20);
    }

    // A cancel in the middle of the entry stops the extraction there: its file holds
    // no more than the pieces written before it, and no later entry is begun.
    remove_tree("rundata");
    ASSERT_TRUE(make_zip_with_zeros("release.zip", {{"first.txt", "first"}}, "data/zeros.bin", 64));
    cancel_watch watch;
    watch.answer_true_at = 20;  // four questions up to the big entry's start, then one per piece of it
    extract_options options = {nullptr, &watch, count_and_maybe_cancel, false};
    EXPECT_EQ(extract_archive_with("release.zip", "rundata", &options), -1);
    EXPECT_EQ(watch.asked, 20);
    EXPECT_GT(fs::file_size("rundata/data/zeros.bin"), 0u);
    // At most one MiB is written per question, so 20 questions cap the file at 20 MiB.
    EXPECT_LE(fs::file_size("rundata/data/zeros.bin"), 20u << 20);
}

TEST_F(Archive, CancelBeforeAnEntryBeginsWritesNothingOfIt)
{
    make_archive("release.zip", {file("a.txt"), file("b.txt"), file("c.txt")});
    cancel_watch watch;
    watch.answer_true_at = 4;  // a.txt: before it, with its data, at its end; then before b.txt
    extract_options options = {nullptr, &watch, count_and_maybe_cancel, false};
    EXPECT_EQ(extract_archive_with("release.zip", "rundata", &options), -1);
    // b.txt is not created at all, not even empty.
    EXPECT_EQ(tree("rundata"), std::vector<std::string>({"a.txt"}));
    EXPECT_EQ(read_file("rundata/a.txt"), "data of a file\n");
}

TEST(ArchiveFileCount, CountsWhatTheExtractionWritesAsFiles)
{
    temp_dir scratch;
    scoped_chdir here(scratch.path);
    write_file("empty.zip", empty_archive);
    make_archive("folders.zip", {directory("data/"), directory("data/sub/")});
    make_archive("links.zip", {with_attributes(file("link", "target"), ZIP_OPSYS_UNIX, 0120777u << 16)});
    make_archive("mixed.zip", {directory("data/"), file("data/a.txt"), file("Vintrel.exe"),
                               with_attributes(file("link", "target"), ZIP_OPSYS_UNIX, 0120777u << 16)});
    // Starts with "PK" yet holds no valid structure, so it must count as damaged rather than
    // empty.
    write_file("damaged.zip", "PK not an archive");
    const struct {
        const char* archive;
        long long files;
    } cases[] = {{"empty.zip", 0}, {"folders.zip", 0},  {"links.zip", 0},
                 {"mixed.zip", 2}, {"damaged.zip", -1}, {"missing.zip", -1}};
    // Folders and link entries do not count; mixed.zip has two files, data/a.txt and Vintrel.exe;
    // damaged and missing archives give -1.
    for (const auto& c : cases) EXPECT_EQ(archive_file_count(c.archive), c.files) << c.archive;
}

TEST_F(Archive, NameWithADotDotComponentIsRefusedAndNothingLeavesTheDestination)
{
    // Either separator splits the name, and ".." counts alone, at the start, in the middle or at
    // the end.
    const char* names[] = {"../x", "a\\..\\x", "a/../../x", "..", "a/..\\..\\x", "sub/.."};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        remove_tree("sandbox");
        seen.paths.clear();
        // The destination is nested one level, so an escape by one level would land in sandbox and
        // show in the tree; an escape by two would make x in the scratch directory, checked after
        // the loop.
        EXPECT_EQ(extract({file("first.txt"), file(name, "escaped"), file("after.txt")}, "sandbox/rundata"), -1);
        // first.txt is written before the bad name is met, after.txt is not: the extraction stops
        // at the bad entry.
        EXPECT_EQ(tree("sandbox"), (std::vector<std::string>{"rundata/", "rundata/first.txt"}));
        EXPECT_EQ(seen.paths, std::vector<std::string>{"sandbox/" + in_rundata("first.txt")});
    }
    EXPECT_FALSE(path_exists("x"));
}

TEST_F(Archive, PathsBeyondTheLimitAreRefusedBeforeAnythingIsCreated)
{
    make_archive("release.zip", {file(std::string(200, 'n'))});
    // Each destination below, joined with the separator and the 200-character name, goes past the
    // limit, so all three must be refused.
    std::string deep;
    while (deep.size() < 32600) deep += "deep/";
    EXPECT_EQ(extract_archive("release.zip", deep.c_str(), record_entry, &seen), -1);
    EXPECT_EQ(extract_archive("release.zip", std::string(32766, 'd').c_str(), record_entry, &seen), -1);
    EXPECT_EQ(extract_archive("release.zip", std::string(32767, 'd').c_str(), record_entry, &seen), -1);
    EXPECT_FALSE(path_exists("deep"));
    // Refused before any entry is written or reported.
    EXPECT_TRUE(seen.paths.empty());
}

TEST_F(Archive, MissingArgumentsFail)
{
    make_archive("release.zip", {file("a.txt")});
    // A null archive path or a null or empty destination gives -1 each; no a.txt appears in the
    // scratch directory either.
    EXPECT_EQ(extract_archive(nullptr, "rundata", nullptr, nullptr), -1);
    EXPECT_EQ(extract_archive("release.zip", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(extract_archive("release.zip", "", nullptr, nullptr), -1);
    EXPECT_FALSE(path_exists("a.txt"));
    // Without a callback the entries are still unpacked.
    EXPECT_EQ(extract_archive("release.zip", "rundata", nullptr, nullptr), 0);
    EXPECT_TRUE(path_exists("rundata/a.txt"));
}

// ---- Damaged archives ----

TEST_F(Archive, DamagedArchivesFailWithoutACrash)
{
    // Noise does not shrink, so the stored copy appears verbatim in the archive and can be found,
    // and packed.bin's deflated data is about as long as the payload.
    const std::string payload = noise(200000, 3);
    make_archive("good.zip",
                 {file("one.txt", "one"), stored(file("stored.bin", payload)), file("packed.bin", payload)});
    const std::string good = read_file("good.zip");
    // The first 64 payload bytes locate stored.bin's data; offsets past stored_at + payload.size()
    // fall into packed.bin, written right after it.
    const size_t stored_at = good.find(payload.substr(0, 64));
    ASSERT_NE(stored_at, std::string::npos);

    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"no bytes", ""},
        {"garbage", noise(4096, 11)},
        {"cut in half", good.substr(0, good.size() / 2)},
        {"central directory cut", good.substr(0, good.size() - 30)},
        {"stored data byte flipped",
         [&] {
             std::string b = good;
             // Stored data has no structure of its own, so only the checksum can reveal this flip.
             b[stored_at + 1000] ^= 0x40;
             return b;
         }()},
        {"packed data byte flipped",
         [&] {
             std::string b = good;
             // A flip in deflated data shows either as an inflate error or as a checksum mismatch.
             b[stored_at + payload.size() + 5000] ^= 0x40;
             return b;
         }()},
        {"packed data zeroed",
         [&] {
             std::string b = good;
             // 8900 zeroed bytes inside packed.bin's deflated stream.
             std::fill(b.begin() + (long)(stored_at + payload.size() + 100),
                       b.begin() + (long)(stored_at + payload.size() + 9000), '\0');
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        remove_tree("rundata");
        write_file("release.zip", c.bytes);
        // Without a callback, so only the return value tells the failure.
        EXPECT_EQ(extract_archive("release.zip", "rundata", nullptr, nullptr), -1);
    }
    EXPECT_EQ(extract_archive("missing.zip", "rundata", nullptr, nullptr), -1);
    // The undamaged archive itself unpacks.
    write_file("release.zip", good);
    EXPECT_EQ(extract_archive("release.zip", "rundata", nullptr, nullptr), 0);
}

// ---- Names Windows cannot hold ----

TEST(WindowsNames, NamesThatCannotNameAWindowsFileAreFoundOnEverySystem)
{
    const char* colon = "a colon names a drive or a data stream on Windows";
    const char* device = "a reserved device name on Windows";
    const char* trailing = "Windows drops a dot or a space at the end of a name";
    const struct {
        const char* name;
        const char* problem;
    } cases[] = {
        {"Vintrel.exe", nullptr},
        {"data/readme.txt", nullptr},
        {"docs/", nullptr},
        {"./bin/app.dat", nullptr},
        {"notes..txt", nullptr},
        {"console.txt", nullptr},
        {"COM10", nullptr},
        {"LPT0.txt", nullptr},
        {"nullable/x", nullptr},
        {"Vintrel.exe:stream", colon},
        {"C:/Windows/evil.dll", colon},
        {"data/c:x", colon},
        {"CON", device},
        {"con.txt", device},
        {"data/NUL", device},
        {"Aux.tar.gz", device},
        {"PRN ", device},
        {"COM1", device},
        {"lpt9.log", device},
        {"CONIN$", device},
        {"conout$.txt", device},
        {"bin\\nul\\x", device},
        {"readme.", trailing},
        {"readme ", trailing},
        {"data./x", trailing},
        {"data /x", trailing},
        {"a\\b.", trailing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_STREQ treats two null pointers as equal, so allowed names expect nullptr.
        const char* problem = archive_windows_name_problem(c.name, strlen(c.name));
        EXPECT_STREQ(problem, c.problem);
    }
}

TEST_F(Archive, NamesWindowsCannotHoldStopTheExtractionThereOnly)
{
    for (const char* name : {"Vintrel.exe:stream", "CON.txt", "data/readme."}) {
        SCOPED_TRACE(name);
        remove_tree("rundata");
        seen.paths.clear();
        int result = extract({file("first.txt"), file(name, "x"), file("after.txt")});
        // Only on Windows do these names stop the extraction, at that entry: first.txt is written
        // and after.txt is not.
        if (PLATFORM_SEPARATOR == '\\') {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(tree("rundata"), std::vector<std::string>{"first.txt"});
        } else {
            EXPECT_EQ(result, 0) << "POSIX file names may hold these";
            EXPECT_EQ(seen.paths.size(), 3u);
        }
    }
}
