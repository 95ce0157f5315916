// The update road against faults: servers that misbehave on purpose, archives
// that are broken or not the maker's, installations that stand in the way of a
// release, and a disk too small for it. After each, the check or update returns,
// and rundata and ddata/current_version.json are as they were, or the release is
// installed whole where it should be.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "release_fixtures.h"
#include "release_signing.h"
#include "transfer.h"
#include "test_support.h"
#include "known_versions.h"
#include "versionControl.h"

namespace fs = std::filesystem;

namespace {

// ---- A server that misbehaves on purpose -------------------------------------------------

// One step of a scripted reply.
struct step {
    enum { bytes, pause, reset, drip } kind;
    std::string data;  // bytes, drip
    int ms = 0;        // pause; drip: the pause after each byte
};
step send_bytes(const std::string& data)
{
    return {step::bytes, data, 0};
}
step pause_for(int ms)
{
    return {step::pause, "", ms};
}
step reset_connection()
{
    return {step::reset, "", 0};
}
step drip(const std::string& data, int ms)
{
    return {step::drip, data, ms};
}

// Answers every connection on a loopback port with the same script, after
// reading the request (requests for the release with release_script, when
// given); the connection is closed at the end of the script.
struct scripted_server {
    int listener = -1;
    int port = 0;
    std::vector<step> script;
    std::vector<step> release_script;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::vector<std::thread> connections;  // each answered on its own, as real servers do

    explicit scripted_server(std::vector<step> steps, std::vector<step> release_steps = {})
        : script(std::move(steps)), release_script(std::move(release_steps))
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, (sockaddr*)&address, sizeof address) != 0 || listen(listener, 8) != 0)
            throw std::runtime_error("scripted server cannot listen");
        socklen_t length = sizeof address;
        getsockname(listener, (sockaddr*)&address, &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }

    ~scripted_server()
    {
        stop = true;
        shutdown(listener, SHUT_RDWR);
        close(listener);
        thread.join();
        for (std::thread& t : connections) t.join();
    }

    void serve()
    {
        while (!stop) {
            int connection = accept(listener, nullptr, nullptr);
            if (connection < 0) return;
            connections.emplace_back([this, connection] { answer(connection); });
        }
    }

    void answer(int connection)
    {
        {
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, (size_t)got);
            }
            bool reset = false;
            bool for_release =
                (request.rfind("GET /api/get_file ", 0) == 0 || request.rfind("GET /releases/", 0) == 0) &&
                !release_script.empty();
            for (const step& s : for_release ? release_script : script) {
                if (stop) break;
                if (s.kind == step::bytes) {
                    send(connection, s.data.data(), s.data.size(), MSG_NOSIGNAL);
                } else if (s.kind == step::pause) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
                } else if (s.kind == step::drip) {
                    for (char c : s.data) {
                        if (send(connection, &c, 1, MSG_NOSIGNAL) != 1 || stop) break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
                    }
                } else {
                    linger hard = {1, 0};  // close with a reset
                    setsockopt(connection, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    reset = true;
                    break;
                }
            }
            if (!reset) shutdown(connection, SHUT_WR);
            close(connection);
        }
    }
};

// ---- Snapshots of what is installed ------------------------------------------------------

// Every path below root with its kind and contents (links by their target).
std::map<std::string, std::string> snapshot(const std::string& root)
{
    std::map<std::string, std::string> found;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(root, error))) return found;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().lexically_relative(root).string();
        fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status))
            found[name] = "link to " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            found[name] = "directory";
        else
            found[name] = "file: " + read_file(it->path().string());
    }
    return found;
}

std::string version_file(const std::string& version)
{
    return "{\"version\":\"" + version + "\"}";
}

double fake_now = 5000.0;
double fake_clock()
{
    return fake_now;
}

const std::string new_program = std::string("MZ new Vintrel\0\r\n\r\n", 20) + std::string(2000, 'n');

// ---- Fixture --------------------------------------------------------------------------------

struct update_faults : ::testing::Test {
    temp_dir work;     // the launcher's working directory
    temp_dir release;  // what the reference server serves
    temp_dir keys;
    std::unique_ptr<scoped_chdir> in_work;
    test_key maker;
    std::unique_ptr<test_server> server;

    void SetUp() override
    {
        in_work = std::make_unique<scoped_chdir>(work.path);
        version_control_reset();
        version_control_set_clock(fake_clock);
        maker = make_test_key(keys.path, "maker");
        ASSERT_TRUE(version_control_set_public_key(maker.public_line.c_str()));
        server = std::make_unique<test_server>(release.path);
        point_at(server->port);
        transfer_set_bounds(1500, 500);  // a silent server costs half a second, not ten
        install_old_release();
    }

    void TearDown() override
    {
        transfer_set_bounds(5000, 10000);
        version_control_set_update_server(nullptr);
        // Whatever a case closed must be removable again.
        for (const char* dir : {"rundata", "ddata", "outside"}) open_up(work / dir);
    }

    static void open_up(const std::string& path)
    {
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(path, error)) || !fs::is_directory(path, error)) return;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
            open_up(it->path().string());
    }

    // Safe while the worker runs: the next job reads it as it starts.
    void point_at(int port) { version_control_set_update_server(("127.0.0.1:" + std::to_string(port)).c_str()); }

    // What a user has after installing 1.0.0: the program, data and a file of their own.
    void install_old_release()
    {
        fs::create_directories("rundata/data");
        write_file("rundata/Vintrel.exe", "old program");
        write_file("rundata/data/readme.txt", "old readme");
        write_file("rundata/user.cfg", "the user's own settings");
        fs::create_directories("ddata");
        write_file("ddata/current_version.json", version_file("1.0.0"));
    }

    std::string offered_version;  // what the site's record names
    std::string archive_below;    // the record's archive, below the site

    std::string archive_file() { return release / archive_below; }

    // The reference server offers version, published by the maker, with a
    // release of entries whose archive is signed by key (null: not at all) for
    // signed_version (by default version); the record names that archive.
    void offer(const std::string& version, const std::vector<std::pair<std::string, std::string>>& entries,
               const test_key* key, const std::string& signed_version = "")
    {
        for (const auto& entry : fs::directory_iterator(release.path)) fs::remove_all(entry.path());
        offered_version = version;
        archive_below = publish_release(maker, release.path, version, entries);
        if (key == &maker && (signed_version.empty() || signed_version == version)) return;
        make_zip(archive_file(), entries);
        sign(key, signed_version.empty() ? version : signed_version);
    }

    // Signs the archive the test placed at archive_file() (unless key is
    // null) and has the maker's record name it as it now is.
    void sign(const test_key* key, const std::string& version)
    {
        if (key != nullptr) {
            char reason[RELEASE_REASON_BYTES];
            std::string comment = "app:Vintrel version:" + version;
            ASSERT_TRUE(release_sign_archive_with_comment(&key->secret, comment.c_str(), archive_file().c_str(), reason,
                                                          sizeof reason))
                << reason;
        }
        write_signed_record(maker, release.path, offered_version, archive_below);
    }

    std::vector<std::pair<std::string, std::string>> new_release()
    {
        return {{"Vintrel.exe", new_program}, {"data/readme.txt", "new readme"}};
    }

    bool check()
    {
        fake_now += 61.0;
        return version_control(false);
    }

    // The update, with its log.
    std::string update()
    {
        stderr_capture log(work / "update.log");
        version_control(true);
        return log.finish();
    }

    void expect_untouched(const std::map<std::string, std::string>& before)
    {
        EXPECT_FALSE(version_control_last_update_installed());
        EXPECT_EQ(snapshot("rundata"), before);
        EXPECT_EQ(read_file("ddata/current_version.json"), version_file("1.0.0"));
        EXPECT_FALSE(path_exists("ddata/staging"));
        EXPECT_FALSE(path_exists("ddata/out.zip.partial"));
    }
};

bool non_root()
{
    return geteuid() != 0;
}

// ---- The server misbehaves ------------------------------------------------------------------

TEST_F(update_faults, misbehaving_server_during_the_download_changes_nothing)
{
    offer("2.0.0", new_release(), &maker);
    ASSERT_TRUE(check());
    ASSERT_EQ(known_latest().major, 2);
    const std::string archive = read_file(archive_file());
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/zip\r\n\r\n";
    std::string tampered = archive;
    tampered[40] ^= 0x01;
    test_key stranger = make_test_key(keys.path, "stranger");

    const struct {
        const char* name;
        std::vector<step> script;
    } cases[] = {
        {"404", {send_bytes("HTTP/1.0 404 Not Found\r\nX-Note: 200 OK\r\n\r\n" + archive)}},
        {"500", {send_bytes("HTTP/1.1 500 Internal Server Error\r\n\r\noops")}},
        {"reset in the status line", {send_bytes("HTTP/1.0 20"), pause_for(50), reset_connection()}},
        {"reset in the headers", {send_bytes("HTTP/1.0 200 OK\r\nServer: x\r\n"), pause_for(50), reset_connection()}},
        {"reset in the body",
         {send_bytes(head + archive.substr(0, archive.size() / 2)), pause_for(50), reset_connection()}},
        {"close before any byte", {}},
        {"silence after connect", {pause_for(1500)}},
        {"no blank line", {send_bytes("HTTP/1.0 200 OK\r\nServer: x\r\n" + archive)}},
        {"64 KiB of headers", {send_bytes("HTTP/1.0 200 OK\r\n"), send_bytes(std::string(70000, 'h'))}},
        {"garbage instead of HTTP", {send_bytes(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9) + archive)}},
        {"truncated archive", {send_bytes(head + archive.substr(0, archive.size() - 30))}},
        {"tampered archive", {send_bytes(head + tampered)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = snapshot("rundata");
        scripted_server faulty(c.script);
        point_at(faulty.port);
        auto start = std::chrono::steady_clock::now();
        std::string log = update();
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
        expect_untouched(before);
        EXPECT_FALSE(path_exists("ddata/out.zip")) << log;
    }

    // Archives that arrive whole but are not the maker's release of this version.
    const struct {
        const char* name;
        const test_key* key;
        const char* signed_version;
        const char* reason;
    } refused[] = {
        {"another key", &stranger, "2.0.0", "not with the trusted key"},
        {"version mismatch", &maker, "1.9.0", "signed for version 1.9.0, expected 2.0.0"},
    };
    point_at(server->port);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto before = snapshot("rundata");
        offer("2.0.0", new_release(), c.key, c.signed_version);
        ASSERT_TRUE(check());  // the record that names this archive
        std::string log = update();
        expect_untouched(before);
        EXPECT_EQ(count_lines_with(log, c.reason), 1) << log;
    }

    // A body dripped a byte at a time still arrives whole, and installs.
    offer("2.0.0", new_release(), &maker);
    ASSERT_TRUE(check());
    scripted_server slow({send_bytes("HTTP/1.0 200 OK\r\n\r\n"), drip(read_file(archive_file()), 0)});
    point_at(slow.port);
    update();
    EXPECT_TRUE(version_control_last_update_installed());
    EXPECT_EQ(read_file("rundata/Vintrel.exe"), new_program);
    EXPECT_EQ(read_file("rundata/user.cfg"), "the user's own settings");
}

TEST_F(update_faults, misbehaving_server_during_the_check_keeps_the_last_version_file)
{
    offer("2.0.0", new_release(), &maker);
    ASSERT_TRUE(check());
    const std::string kept = read_file("ddata/version.json");
    const std::string record = version_file("9.0.0");
    const struct {
        const char* name;
        std::vector<step> script;
        bool answered;  // a 200 whose body is no signed record is refused: no answer either
    } cases[] = {
        {"404 with 200 OK in a header", {send_bytes("HTTP/1.1 404 Not Found\r\nX: 200 OK\r\n\r\n" + record)}, false},
        {"reset in the body",
         {send_bytes("HTTP/1.0 200 OK\r\n\r\n{\"version\":"), pause_for(50), reset_connection()},
         false},
        {"garbage", {send_bytes("SSH-2.0-OpenSSH_9.2\r\n")}, false},
        {"silence", {pause_for(1500)}, false},
        {"endless body", {send_bytes("HTTP/1.0 200 OK\r\n\r\n"), send_bytes(std::string(1 << 20, '\0'))}, false},
        {"body shorter than its length",
         {send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"version\":\"9.0")},
         false},
        {"empty 200", {send_bytes("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")}, false},
        {"200 cut at the close", {send_bytes("HTTP/1.0 200 OK\r\n\r\n{\"version\":\"9.0")}, false},
        {"unsigned record", {send_bytes("HTTP/1.0 200 OK\r\n\r\n" + record)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server faulty(c.script);
        point_at(faulty.port);
        EXPECT_EQ(check(), c.answered);
        EXPECT_EQ(read_file("ddata/version.json"), kept);
        EXPECT_EQ(known_latest().major, 2);
        EXPECT_FALSE(path_exists("ddata/version.json.part"));
    }
}

// ---- Version records from the server ---------------------------------------------------------

TEST_F(update_faults, version_numbers_never_wrap_and_json_spacing_is_read)
{
    // 4294967298 wraps to 2 in 32 bits: read so, the release signed 2.0.0 would
    // install. Unsigned, such a record is refused before its number is read.
    offer("2.0.0", new_release(), &maker);
    const std::string published_record = read_file(release / "api/get_version");
    const std::string published_object = read_file(release / "api/get_version.signed");
    for (const char* unpublished_record : {"{\"version\":\"4294967298.0.0\"}", "{\"version\": \"2.0.0\"}\n"}) {
        SCOPED_TRACE(unpublished_record);
        // Served alone, in place of the record and of the record with its signature.
        write_file(release / "api/get_version", unpublished_record);
        write_file(release / "api/get_version.signed", unpublished_record);
        EXPECT_FALSE(check());
        version_snapshot shown;
        version_control_snapshot(&shown);
        EXPECT_STREQ(shown.offline_reason, "Update information not signed");
        EXPECT_TRUE(shown.withheld);
        EXPECT_EQ(known_latest().major, 0);
        auto before = snapshot("rundata");
        update();
        expect_untouched(before);
    }

    // Signed, the same release installs; its record was written by the tool.
    write_file(release / "api/get_version", published_record);
    write_file(release / "api/get_version.signed", published_object);
    ASSERT_TRUE(check());
    EXPECT_EQ(known_latest().major, 2);
    update();
    EXPECT_TRUE(version_control_last_update_installed());
    EXPECT_EQ(read_file("ddata/current_version.json"), version_file("2.0.0"));
}

// ---- What stands in rundata -------------------------------------------------------------------

TEST_F(update_faults, release_that_changes_kinds_or_meets_links_installs_whole_and_writes_nothing_outside)
{
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::pair<std::string, std::string>> extra;
        std::function<void()> verify;
    } cases[] = {
        {"a file becomes a directory",
         [] { write_file("rundata/plugins", "old plugin file"); },
         {{"plugins/x.dll", "x"}},
         [] { EXPECT_EQ(read_file("rundata/plugins/x.dll"), "x"); }},
        {"a directory becomes a file",
         [] {
             fs::create_directories("rundata/plugins/sub");
             write_file("rundata/plugins/sub/old.dll", "old");
         },
         {{"plugins", "now a file"}},
         [] { EXPECT_EQ(read_file("rundata/plugins"), "now a file"); }},
        {"a link to a folder outside",
         [] {
             fs::create_directories("outside");
             fs::create_directory_symlink(fs::absolute("outside"), "rundata/plug");
         },
         {{"plug/pwned.txt", "inside"}},
         [] {
             EXPECT_TRUE(fs::is_empty("outside"));
             EXPECT_FALSE(fs::is_symlink("rundata/plug"));
             EXPECT_EQ(read_file("rundata/plug/pwned.txt"), "inside");
         }},
        {"a link to a file outside",
         [] {
             fs::create_directories("outside");
             write_file("outside/victim", "mine");
             fs::create_symlink(fs::absolute("outside/victim"), "rundata/hook.dll");
         },
         {{"hook.dll", "hook"}},
         [] {
             EXPECT_EQ(read_file("outside/victim"), "mine");
             EXPECT_EQ(read_file("rundata/hook.dll"), "hook");
         }},
    };
    int version = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        auto entries = new_release();
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        std::string v = "2.0." + std::to_string(version++);
        offer(v, entries, &maker);
        ASSERT_TRUE(check());
        std::string log = update();
        EXPECT_TRUE(version_control_last_update_installed()) << log;
        EXPECT_EQ(read_file("rundata/Vintrel.exe"), new_program);
        EXPECT_EQ(read_file("rundata/user.cfg"), "the user's own settings");
        EXPECT_EQ(read_file("ddata/current_version.json"), version_file(v));
        EXPECT_FALSE(path_exists("ddata/staging"));
        EXPECT_FALSE(path_exists("ddata/replaced"));
        c.verify();
    }
}

TEST_F(update_faults, failure_in_the_middle_of_the_move_puts_everything_back)
{
    if (!non_root()) GTEST_SKIP() << "root renames out of any directory; the unprivileged run covers this";
    // Vintrel.exe moves in first; then a file of a directory that cannot be
    // written to cannot make way, and the whole move is undone.
    fs::create_directories("rundata/locked");
    write_file("rundata/locked/part.dll", "old part");
    fs::permissions("rundata/locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto before = snapshot("rundata");
    offer("2.0.0", {{"Vintrel.exe", new_program}, {"data/readme.txt", "new"}, {"locked/part.dll", "new part"}}, &maker);
    ASSERT_TRUE(check());
    std::string log = update();
    expect_untouched(before);
    EXPECT_FALSE(path_exists("ddata/replaced"));
    EXPECT_EQ(count_lines_with(log, "rundata left as it was"), 1) << log;
}

TEST_F(update_faults, closed_directory_modes_in_a_release_and_a_stuck_staging_folder_do_not_block_updates)
{
    if (!non_root()) GTEST_SKIP() << "root writes into any directory; the unprivileged run covers this";
    // What an interrupted update may have left: a staging folder with a closed directory.
    fs::create_directories("ddata/staging/closed");
    write_file("ddata/staging/closed/left.txt", "left over");
    fs::permissions("ddata/staging/closed", fs::perms::none);

    // Directory entries with mode 000 and 0600 (as Python's zipfile writes them).
    offer("2.0.0", new_release(), nullptr);
    int error = 0;
    zip_t* archive = zip_open(archive_file().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    auto add = [&](const char* name, const std::string& data, zip_uint32_t mode) {
        zip_int64_t index;
        if (data.empty()) {
            index = zip_dir_add(archive, name, 0);
        } else {
            char* copy = (char*)malloc(data.size());
            memcpy(copy, data.data(), data.size());
            index = zip_file_add(archive, name, zip_source_buffer(archive, copy, data.size(), 1), 0);
        }
        ASSERT_GE(index, 0);
        if (mode) {
            ASSERT_EQ(zip_file_set_external_attributes(archive, (zip_uint64_t)index, 0, ZIP_OPSYS_UNIX, mode << 16), 0);
        }
    };
    add("Vintrel.exe", new_program, 0100755);
    add("none/", "", 040000);
    add("none/a.txt", "a", 0100644);
    add("python/", "", 040600);
    add("python/sub/", "", 040755);
    add("python/sub/b.txt", "b", 0100644);
    ASSERT_EQ(zip_close(archive), 0);
    sign(&maker, "2.0.0");
    ASSERT_TRUE(check());
    std::string log = update();
    EXPECT_TRUE(version_control_last_update_installed()) << log;
    EXPECT_FALSE(path_exists("ddata/staging"));
    auto mode = [](const char* path) { return (unsigned)fs::status(path).permissions() & 0777; };
    EXPECT_EQ(mode("rundata/none"), 0u);
    EXPECT_EQ(mode("rundata/python"), 0600u);
    open_up(work / "rundata");
    EXPECT_EQ(read_file("rundata/none/a.txt"), "a");
    EXPECT_EQ(read_file("rundata/python/sub/b.txt"), "b");
}

// ---- The disk -------------------------------------------------------------------------------

// Rewrites the central directory's uncompressed sizes: the archive claims far
// more than it holds, as a release of hundreds of GiB would.
void claim_huge_sizes(const std::string& path)
{
    std::string bytes = read_file(path);
    for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4))
        for (int i = 0; i < 4; i++) bytes[at + 24 + (size_t)i] = (char)0xF0;  // uncompressed size: 0xF0F0F0F0
    write_file(path, bytes);
}

TEST_F(update_faults, release_larger_than_the_free_space_fails_before_anything_is_written)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 400; i++) entries.push_back({"data/part" + std::to_string(i), "x"});
    offer("2.0.0", entries, nullptr);
    claim_huge_sizes(archive_file());  // 400 x 4 GiB: more than any disk here
    sign(&maker, "2.0.0");
    ASSERT_TRUE(check());
    auto before = snapshot("rundata");
    std::string log = update();
    expect_untouched(before);
    EXPECT_EQ(count_lines_with(log, "not enough space to unpack ddata/out.zip"), 1) << log;
}

// ---- Off the frame --------------------------------------------------------------------------
// The worker that the interface drives: requests return at once, and what it
// does shows in the snapshot.

struct worker_faults : update_faults {
    void SetUp() override
    {
        update_faults::SetUp();
        version_control_set_clock(nullptr);  // the worker paces itself on the real clock
    }
    void TearDown() override
    {
        version_control_stop();
        update_faults::TearDown();
    }

    static version_snapshot published()
    {
        version_snapshot s;
        version_control_snapshot(&s);
        return s;
    }

    // Keeps asking, as the frame does, until done says yes or seconds pass;
    // the longest any one request took goes to longest_call.
    bool wait_for(const std::function<bool(const version_snapshot&)>& done, double seconds,
                  double* longest_call = nullptr)
    {
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
            auto before = std::chrono::steady_clock::now();
            version_control_request(false);
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
            if (longest_call) *longest_call = std::max(*longest_call, took);
            if (done(published())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(worker_faults, requests_never_wait_for_a_server_that_hangs)
{
    offer("2.0.0", new_release(), &maker);
    // Accepts, then sends a byte now and then: each check takes its whole 15 s deadline.
    scripted_server hanging({send_bytes("HTTP/1.0 200 OK\r\n"), drip(std::string(200, ' '), 300)});
    point_at(hanging.port);
    double longest = 0;
    EXPECT_FALSE(wait_for([](const version_snapshot& s) { return s.latest.major == 2; }, 2.0, &longest));
    EXPECT_LT(longest, 0.05);

    // Pointed at a server that answers, the next check finds the new version.
    point_at(server->port);
    version_control_stop();  // ends the hanging check at once
    EXPECT_TRUE(wait_for([](const version_snapshot& s) { return s.online && s.latest.major == 2; }, 5.0, &longest));
    EXPECT_LT(longest, 0.05);
    EXPECT_EQ(published().installed.major, 1);
}

TEST_F(worker_faults, update_shows_progress_and_installs_off_the_caller)
{
    offer("2.0.0", new_release(), &maker);
    ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.latest.major == 2; }, 5.0));
    version_control_request(true);
    EXPECT_NE(published().activity, VERSION_IDLE);  // shows from the very next frame
    double longest = 0;
    ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.activity == VERSION_IDLE; }, 10.0, &longest));
    EXPECT_LT(longest, 0.05);
    version_snapshot done = published();
    EXPECT_EQ(done.installed.major, 2);
    EXPECT_STREQ(done.failure, "");
    EXPECT_EQ(read_file("rundata/Vintrel.exe"), new_program);
    EXPECT_EQ(read_file("ddata/current_version.json"), version_file("2.0.0"));
}

TEST_F(worker_faults, cancel_and_stop_end_a_download_within_a_second_and_change_nothing)
{
    offer("2.0.0", new_release(), &maker);
    ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.latest.major == 2; }, 5.0));
    const std::string archive = read_file(archive_file());
    // The release trickles: 1 byte every 20 ms, far from done when the user gives up.
    scripted_server slow(
        {send_bytes("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(archive.size()) + "\r\n\r\n"),
         drip(archive, 20)});
    point_at(slow.port);
    auto before = snapshot("rundata");

    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop (the window closes)" : "cancel");
        version_control_request(true);
        ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.received > 10; }, 5.0));
        version_snapshot progress = published();
        EXPECT_EQ(progress.activity, VERSION_DOWNLOADING);
        EXPECT_EQ(progress.total, (long long)archive.size());
        auto start = std::chrono::steady_clock::now();
        if (stop) {
            version_control_stop();
        } else {
            version_control_cancel();
            ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.activity == VERSION_IDLE; }, 2.0));
            EXPECT_STREQ(published().failure, "cancelled");
        }
        // The window shows idle at once; the partial download is gone within the same second.
        while (path_exists("ddata/out.zip.partial") &&
               std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
        expect_untouched(before);
        EXPECT_FALSE(path_exists("ddata/out.zip"));
    }
}

TEST_F(worker_faults, update_request_cuts_a_slow_check_short_and_the_check_never_overwrites_it)
{
    offer("2.0.0", new_release(), &maker);
    ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.latest.major == 2; }, 5.0));
    // The version reply trickles (a check would last its whole deadline); the release comes at once.
    scripted_server mixed({send_bytes("HTTP/1.0 200 OK\r\n\r\n"), drip(version_file("3.0.0"), 200)},
                          {send_bytes("HTTP/1.0 200 OK\r\n\r\n" + read_file(archive_file()))});
    point_at(mixed.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a check is under way
    auto start = std::chrono::steady_clock::now();
    version_control_request(true);
    ASSERT_TRUE(wait_for([](const version_snapshot& s) { return s.installed.major == 2; }, 5.0));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    version_snapshot after = published();
    EXPECT_EQ(after.activity, VERSION_IDLE);
    EXPECT_EQ(after.latest.major, 2);  // not the 3.0.0 the cut check was receiving
    EXPECT_EQ(read_file("ddata/current_version.json"), version_file("2.0.0"));
}

}  // namespace
