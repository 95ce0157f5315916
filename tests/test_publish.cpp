// Publishing with the release tool, as a maker does it from a shell: the site
// it writes (checked by the stock minisign and by the launcher's own record
// check), older archives kept, the same bytes from the same folder, a new
// record for the same version, channels, refused publications that change
// nothing, and key rotation from the tool to the launcher's trust state.
#include <gtest/gtest.h>

#include <sodium.h>
#include <zip.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "freshness.h"
#include "release_fixtures.h"
#include "release_signature.h"
#include "signed_record.h"
#include "test_support.h"
#include "trust_state.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PUBLISH_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PUBLISH_UNDER_SANITIZER 1
#endif
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string tool = QUORVANE_RELEASE_TOOL;

std::string shell_word(const std::string& text)
{
    return "'" + text + "'";
}

version_record version(const char* text)
{
    version_record record;
    EXPECT_TRUE(version_parse(text, &record)) << text;
    return record;
}

// The lock file that the tool holds in a site while it writes it: never
// served, no part of what the site publishes.
const char site_lock_file[] = ".quorvane-release.lock";

// Every file below dir with its bytes, by path below dir, but a site's lock file.
std::map<std::string, std::string> snapshot(const std::string& dir)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && fs::relative(entry.path(), dir).generic_string() != site_lock_file)
            files[fs::relative(entry.path(), dir).generic_string()] = read_file(entry.path());
    return files;
}

// The archive as signed: its bytes without the comment (what the signature covers).
std::string without_comment(const std::string& bytes)
{
    size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    return end == std::string::npos ? bytes : bytes.substr(0, end + 20);
}

std::vector<std::string> entry_names(const std::string& archive)
{
    std::vector<std::string> names;
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (zip == nullptr) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); i++)
        names.push_back(zip_get_name(zip, (zip_uint64_t)i, 0));
    zip_close(zip);
    return names;
}

struct publish_test : ::testing::Test {
    temp_dir dir;
    test_key maker = make_test_key(dir.path, "maker");
    std::string source = dir / "vintrel";
    std::string site = dir / "site";
    trust_state trust;

    void SetUp() override
    {
        ASSERT_TRUE(have_program("minisign")) << "the stock minisign is needed: scripts/install-deps.sh installs it";
        fs::create_directories(source + "/data/empty");
        write_file(source + "/Vintrel.exe", std::string(20000, 'e') + "end");
        write_file(source + "/data/readme.txt", "sample data\n");
        write_file(source + "/data/a.bin", std::string(3000, '\x7f'));
        chmod((source + "/Vintrel.exe").c_str(), 0755);
        trust_init(&trust, &maker.public_key);
    }

    int publish(const std::string& arguments, const std::string& key = "")
    {
        std::string secret = key.empty() ? maker.secret_path : key;
        return run_command(shell_word(tool) + " publish " + shell_word(secret) + " " + arguments + " >" +
                           shell_word(dir / "out.txt") + " 2>&1");
    }

    std::string output() { return read_file(dir / "out.txt"); }

    // The launcher's decision on the record of a channel, as served from site.
    int check_record(const std::string& channel, signed_record* record, std::string* why, long long now = 0)
    {
        const std::string prefix = channel == "stable" ? "" : "channels/" + channel + "/";
        std::string text = read_file(site + "/" + prefix + "api/get_version");
        std::string signature = read_file(site + "/" + prefix + "api/get_version.minisig");
        record_context context = {&trust, "Vintrel", channel.c_str(), now != 0 ? now : (long long)time(nullptr)};
        record_reason reason = {};
        int verdict =
            record_check(text.data(), text.size(), signature.data(), signature.size(), &context, record, &reason);
        *why = std::string(reason.text) + ": " + reason.detail;
        return verdict;
    }

    int minisign_verifies(const std::string& file, const std::string& public_key)
    {
        return run_command("minisign -Vm " + shell_word(file) + " -p " + shell_word(public_key) + " >/dev/null 2>&1");
    }

    // The record and its signature as one object (api/get_version.signed): the
    // lines of the signature file, then the record, byte for byte.
    void expect_one_object(const std::string& prefix = "")
    {
        const std::string record = site + "/" + prefix + "api/get_version";
        EXPECT_EQ(read_file(record + ".signed"), read_file(record + ".minisig") + read_file(record)) << prefix;
    }
};

// Web servers make validators of the modification time in whole seconds and
// the size: a replaced file never keeps the time of the file it replaces.
TEST(publish_replace_file, never_leaves_the_replaced_files_modification_time_in_whole_seconds)
{
    temp_dir dir;
    const std::string path = dir / "get_version";
    struct {
        const char* name;
        long long replaced_offset;  // the replaced file's time from now; none when absent
        bool replaced;
        long long low, high;  // the new file's time from now, within the clock's move during the test
    } cases[] = {
        {"no file before: now", 0, false, 0, 1},
        {"a file of an earlier second: now", -100, true, 0, 1},
        {"a file of this second: one past it", 0, true, 1, 2},
        {"a file ahead of the clock (republished fast): one past it", 5, true, 6, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        const long long now = (long long)time(nullptr);
        if (c.replaced) {
            write_file(path, "old record");
            struct timeval times[2] = {{(time_t)(now + c.replaced_offset), 0}, {(time_t)(now + c.replaced_offset), 0}};
            ASSERT_EQ(utimes(path.c_str(), times), 0);
        }
        char reason[256] = "";
        ASSERT_TRUE(publish_replace_file(path.c_str(), "new record", reason, sizeof reason)) << reason;
        struct stat written;
        ASSERT_EQ(stat(path.c_str(), &written), 0);
        EXPECT_GE((long long)written.st_mtime, now + c.low);
        EXPECT_LE((long long)written.st_mtime, now + c.high);
        EXPECT_EQ(read_file(path), "new record");
        EXPECT_FALSE(path_exists(path + ".new"));
    }
}

TEST_F(publish_test, site_is_checked_by_stock_minisign_and_by_the_launchers_record_check)
{
    ASSERT_EQ(publish(shell_word(source) + " 1.4.3 " + shell_word(site)), 0) << output();
    EXPECT_NE(output().find("minisign -Vm"), std::string::npos) << output();
    EXPECT_EQ(minisign_verifies(site + "/api/get_version", maker.public_path), 0);
    make_test_key(dir.path, "other");
    EXPECT_NE(minisign_verifies(site + "/api/get_version", dir / "other.pub"), 0);
    expect_one_object();
    EXPECT_NE(output().find(site + "/api/get_version.signed"), std::string::npos) << output();
    // Split after its fourth line, the one object is a record and a signature that stock minisign verifies.
    const std::string object = read_file(site + "/api/get_version.signed");
    size_t end = 0;
    for (int line = 0; line < 4 && end != std::string::npos; line++) end = object.find('\n', end) + 1;
    ASSERT_GT(end, 0u);
    write_file(dir / "split.json", object.substr(end));
    write_file(dir / "split.json.minisig", object.substr(0, end));
    EXPECT_EQ(minisign_verifies(dir / "split.json", maker.public_path), 0);

    signed_record record;
    std::string why;
    ASSERT_EQ(check_record("stable", &record, &why), RECORD_ACCEPTED) << why;
    EXPECT_TRUE(version_equal(record.version, version("1.4.3")));
    EXPECT_STREQ(record.archive, "releases/Vintrel-1.4.3.zip");
    EXPECT_EQ(record.rollout, 100);
    EXPECT_EQ(record.expires - record.published, 14 * 86400);
    EXPECT_LE(std::llabs(record.published - (long long)time(nullptr)), 60);
    // The archive the record names, at the path it names, and api/get_file the same bytes.
    const std::string archive = site + "/" + record.archive;
    char reason[RELEASE_REASON_BYTES] = "";
    EXPECT_TRUE(record_archive_file_matches(archive.c_str(), &record, reason, sizeof reason)) << reason;
    EXPECT_EQ(read_file(site + "/api/get_file"), read_file(archive));
    // The archive's own signature, bound to app and version.
    version_record v143 = version("1.4.3");
    EXPECT_TRUE(release_verify_archive(archive.c_str(), &maker.public_key, &v143, reason, sizeof reason)) << reason;
    version_record v144 = version("1.4.4");
    EXPECT_FALSE(release_verify_archive(archive.c_str(), &maker.public_key, &v144, reason, sizeof reason));
    // An older launcher, which reads only the version of the record, still finds it.
    std::string text = read_file(site + "/api/get_version");
    version_record old_reader;
    ASSERT_TRUE(version_parse_file_text(text.data(), text.size(), &old_reader));
    EXPECT_TRUE(version_equal(old_reader, v143));
    EXPECT_EQ(run_command("unzip -tq " + shell_word(archive) + " >/dev/null 2>&1"), 0);
}

TEST_F(publish_test, same_folder_packs_to_the_same_bytes_sorted_with_fixed_times)
{
    ASSERT_EQ(publish(shell_word(source) + " 1.0.0 " + shell_word(site)), 0) << output();
    // The same files an hour later, with other times and made in another order.
    for (const char* name : {"Vintrel.exe", "data/readme.txt", "data/a.bin", "data", "data/empty"})
        fs::last_write_time(source + "/" + name, fs::last_write_time(source + "/" + name) + std::chrono::hours(1));
    std::string other_site = dir / "other-site";
    ASSERT_EQ(publish(shell_word(source) + " 1.0.0 " + shell_word(other_site)), 0) << output();
    const std::string first = read_file(site + "/releases/Vintrel-1.0.0.zip");
    const std::string second = read_file(other_site + "/releases/Vintrel-1.0.0.zip");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(without_comment(first), without_comment(second));
    EXPECT_EQ(entry_names(site + "/releases/Vintrel-1.0.0.zip"),
              (std::vector<std::string>{"Vintrel.exe", "data/", "data/a.bin", "data/empty/", "data/readme.txt"}));
    const std::string listing = dir / "listing.txt";
    ASSERT_EQ(
        run_command("unzip -Z -v " + shell_word(site + "/releases/Vintrel-1.0.0.zip") + " >" + shell_word(listing)), 0);
    EXPECT_EQ(count_lines_with(read_file(listing), "1980 Jan 1 00:00:00"), 5) << read_file(listing);
    EXPECT_EQ(count_lines_with(read_file(listing), "-rwxr-xr-x"), 1);
    // Unpacked, it is the folder again.
    const std::string unpacked = dir / "unpacked";
    ASSERT_EQ(
        run_command("unzip -q " + shell_word(site + "/releases/Vintrel-1.0.0.zip") + " -d " + shell_word(unpacked)), 0);
    EXPECT_EQ(snapshot(unpacked), snapshot(source));
}

TEST_F(publish_test, keeps_older_archives_refuses_mixed_pairs_and_a_new_rollout_only_signs_a_new_record)
{
    ASSERT_EQ(publish(shell_word(source) + " 1.0.0 " + shell_word(site)), 0) << output();
    const std::string first_archive = read_file(site + "/releases/Vintrel-1.0.0.zip");
    write_file(dir / "old-record", read_file(site + "/api/get_version"));
    write_file(source + "/data/readme.txt", "sample data, improved\n");
    ASSERT_EQ(publish(shell_word(source) + " 1.1.0 " + shell_word(site) + " --rollout 10"), 0) << output();
    EXPECT_EQ(read_file(site + "/releases/Vintrel-1.0.0.zip"), first_archive) << "older archives never change";
    const std::string second_archive = read_file(site + "/releases/Vintrel-1.1.0.zip");
    EXPECT_EQ(read_file(site + "/api/get_file"), second_archive);
    signed_record record;
    std::string why;
    ASSERT_EQ(check_record("stable", &record, &why), RECORD_ACCEPTED) << why;
    EXPECT_EQ(record.rollout, 10);

    // Mix and match, as a cache that holds one file longer than the other hands them out:
    // the record of 1.1.0 with the archive of 1.0.0, and the record of 1.0.0 with the archive of 1.1.0.
    signed_record old_record_read;
    const std::string old_text = read_file(dir / "old-record");
    char reason[RELEASE_REASON_BYTES] = "";
    ASSERT_TRUE(signed_record_parse(old_text.data(), old_text.size(), &old_record_read, reason, sizeof reason))
        << reason;
    write_file(dir / "served.zip", first_archive);
    EXPECT_FALSE(record_archive_file_matches((dir / "served.zip").c_str(), &record, reason, sizeof reason));
    EXPECT_FALSE(release_verify_archive((dir / "served.zip").c_str(), &maker.public_key, &record.version, reason,
                                        sizeof reason));
    EXPECT_NE(std::string(reason).find("signed for version 1.0.0, expected 1.1.0"), std::string::npos) << reason;
    write_file(dir / "served.zip", second_archive);
    EXPECT_FALSE(record_archive_file_matches((dir / "served.zip").c_str(), &old_record_read, reason, sizeof reason));
    EXPECT_FALSE(release_verify_archive((dir / "served.zip").c_str(), &maker.public_key, &old_record_read.version,
                                        reason, sizeof reason));
    EXPECT_TRUE(record_archive_file_matches((dir / "served.zip").c_str(), &record, reason, sizeof reason)) << reason;

    // Raising the rollout of the same version: the same archive, a new record.
    const std::string old_record = read_file(site + "/api/get_version");
    ASSERT_EQ(publish(shell_word(source) + " 1.1.0 " + shell_word(site) + " --rollout 50 --expires-in 2"), 0)
        << output();
    EXPECT_NE(output().find("kept: published before"), std::string::npos) << output();
    EXPECT_EQ(read_file(site + "/releases/Vintrel-1.1.0.zip"), second_archive);
    EXPECT_EQ(read_file(site + "/api/get_file"), second_archive);
    EXPECT_NE(read_file(site + "/api/get_version"), old_record);
    EXPECT_EQ(minisign_verifies(site + "/api/get_version", maker.public_path), 0);
    expect_one_object();
    ASSERT_EQ(check_record("stable", &record, &why), RECORD_ACCEPTED) << why;
    EXPECT_EQ(record.rollout, 50);
    EXPECT_EQ(record.expires - record.published, 2 * 86400);
    EXPECT_EQ(snapshot(site).size(), 6u);

    // Other contents under a published version, or a version below the record: refused, nothing changes.
    const auto before = snapshot(site);
    write_file(source + "/data/readme.txt", "changed after publishing\n");
    EXPECT_EQ(publish(shell_word(source) + " 1.1.0 " + shell_word(site)), 1);
    EXPECT_NE(output().find("a published version never changes"), std::string::npos) << output();
    EXPECT_EQ(publish(shell_word(source) + " 1.0.5 " + shell_word(site)), 1);
    EXPECT_NE(output().find("names 1.1.0, newer than 1.0.5"), std::string::npos) << output();
    EXPECT_EQ(snapshot(site), before);
}

TEST_F(publish_test, a_zip_into_a_channel_leaves_the_stable_channel_alone)
{
    ASSERT_EQ(publish(shell_word(source) + " 1.4.3 " + shell_word(site)), 0) << output();
    const auto stable = snapshot(site);
    const std::string zip = dir / "beta.zip";
    make_zip(zip, {{"Vintrel.exe", "beta build"}});
    ASSERT_EQ(publish(shell_word(zip) + " 1.5.0-beta.1 " + shell_word(site) + " --channel beta --expires-in 3"), 0)
        << output();
    auto after = snapshot(site);
    for (const auto& file : stable) EXPECT_EQ(after[file.first], file.second) << file.first;
    EXPECT_EQ(minisign_verifies(site + "/channels/beta/api/get_version", maker.public_path), 0);
    expect_one_object("channels/beta/");
    signed_record record;
    std::string why;
    ASSERT_EQ(check_record("beta", &record, &why), RECORD_ACCEPTED) << why;
    EXPECT_STREQ(record.archive, "channels/beta/releases/Vintrel-1.5.0-beta.1.zip");
    EXPECT_STREQ(record.version.prerelease, "beta.1");
    EXPECT_EQ(record.expires - record.published, 3 * 86400);
    EXPECT_EQ(read_file(site + "/channels/beta/api/get_file"), read_file(site + "/" + record.archive));
    // The zip's entries are kept as they were; only its comment (the signature) is new.
    EXPECT_EQ(without_comment(read_file(site + "/" + record.archive)), without_comment(read_file(zip)));
    // A launcher on the stable channel served the beta record refuses it.
    std::string text = read_file(site + "/channels/beta/api/get_version");
    std::string signature = read_file(site + "/channels/beta/api/get_version.minisig");
    record_context context = {&trust, "Vintrel", "stable", (long long)time(nullptr)};
    record_reason reason = {};
    EXPECT_EQ(record_check(text.data(), text.size(), signature.data(), signature.size(), &context, &record, &reason),
              RECORD_WRONG_CHANNEL);
    // And a week on, the record has expired: publish again to renew it.
    EXPECT_EQ(check_record("beta", &record, &why, (long long)time(nullptr) + 7 * 86400), RECORD_EXPIRED) << why;
}

TEST_F(publish_test, bad_arguments_are_usage_errors_that_publish_nothing)
{
    fs::create_directories(dir / "empty-folder");
    fs::create_directories(dir / "linked");
    write_file(dir / "linked/file", "x");
    ASSERT_EQ(symlink("file", (dir / "linked/link").c_str()), 0);
    write_file(dir / "not-a-zip", "plain text");
    const std::string src = shell_word(source);
    const std::string out = shell_word(site);
    struct {
        std::string arguments;
        const char* message;
    } cases[] = {
        {src + " 1.4.3", "publish takes"},
        {src + " v1.4.3 " + out, "drop the leading \"v\""},
        {src + " 1.4 " + out, "three numbers"},
        {src + " 1.4.3 " + out + " --rollout 101", "--rollout takes a percentage"},
        {src + " 1.4.3 " + out + " --rollout", "--rollout takes a percentage"},
        {src + " 1.4.3 " + out + " --expires-in 0", "--expires-in takes"},
        {src + " 1.4.3 " + out + " --channel ../x", "--channel takes a name"},
        {src + " 1.4.3 " + out + " --color red", "publish takes"},
        {shell_word(dir / "missing") + " 1.4.3 " + out, "neither a folder nor a zip"},
        {shell_word(dir / "empty-folder") + " 1.4.3 " + out, "holds no files"},
        {shell_word(dir / "linked") + " 1.4.3 " + out, "is a symbolic link"},
        {shell_word(dir / "not-a-zip") + " 1.4.3 " + out, "not a zip archive"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(publish(c.arguments), 2) << c.arguments;
        EXPECT_NE(output().find(c.message), std::string::npos) << c.arguments << ": " << output();
        EXPECT_TRUE(snapshot(site).empty()) << c.arguments;
    }
    EXPECT_EQ(publish(src + " 1.4.3 " + out, dir / "missing.key"), 2);
}

TEST_F(publish_test, rotate_teaches_launchers_the_new_key_and_revoke_old_retires_the_old_one)
{
    test_key successor = make_test_key(dir.path, "successor");
    // A leaked copy of the old key signed 999.0.0, which a launcher checked and
    // recorded as the highest version seen; the maker takes it down.
    ASSERT_EQ(publish(shell_word(source) + " 999.0.0 " + shell_word(site)), 0) << output();
    signed_record leaked;
    std::string leak_why;
    ASSERT_EQ(check_record("stable", &leaked, &leak_why), RECORD_ACCEPTED) << leak_why;
    EXPECT_TRUE(trust_note_version(&trust, leaked.version, &leaked.signed_by));
    fs::remove(site + "/api/get_version");
    ASSERT_EQ(publish(shell_word(source) + " 1.0.0 " + shell_word(site)), 0) << output();
    ASSERT_EQ(run_command(shell_word(tool) + " rotate " + shell_word(maker.secret_path) + " " +
                          shell_word(successor.public_path) + " " + shell_word(site) + " --revoke-old >" +
                          shell_word(dir / "out.txt") + " 2>&1"),
              0)
        << output();
    EXPECT_NE(output().find("refuse key"), std::string::npos) << output();
    // Each statement checks with the stock minisign against the old key.
    char old_id[17];
    char new_id[17];
    release_key_id_text(maker.public_key.key_id, old_id);
    release_key_id_text(successor.public_key.key_id, new_id);
    EXPECT_EQ(minisign_verifies(site + "/keys/" + old_id + "-" + new_id + ".json", maker.public_path), 0);

    // A launcher built with the old key reads api/get_keys.
    std::string keys = read_file(site + "/api/get_keys");
    char reason[RELEASE_REASON_BYTES] = "";
    EXPECT_EQ(trust_apply_statements(&trust, keys.data(), keys.size(), reason, sizeof reason), 1) << reason;
    ASSERT_NE(trust_find_key(&trust, successor.public_key.key_id), nullptr);
    EXPECT_EQ(trust_find_key(&trust, maker.public_key.key_id), nullptr);
    EXPECT_FALSE(trust.seen_any) << "the floor the old key set is withdrawn with it";

    // The next release, signed with the new key, is accepted; its archive is
    // signed with the new key too.
    ASSERT_EQ(publish(shell_word(source) + " 1.1.0 " + shell_word(site), successor.secret_path), 0) << output();
    signed_record record;
    std::string why;
    ASSERT_EQ(check_record("stable", &record, &why), RECORD_ACCEPTED) << why;
    version_record v110 = version("1.1.0");
    EXPECT_EQ(memcmp(&record.signed_by, &successor.public_key, sizeof record.signed_by), 0);
    EXPECT_TRUE(
        release_verify_archive((site + "/" + record.archive).c_str(), &record.signed_by, &v110, reason, sizeof reason))
        << reason;
    EXPECT_TRUE(trust_note_version(&trust, record.version, &record.signed_by));
    // A later release signed with the old key is refused for good.
    write_file(source + "/data/readme.txt", "1.2.0\n");
    ASSERT_EQ(publish(shell_word(source) + " 1.2.0 " + shell_word(site)), 0) << output();
    EXPECT_EQ(check_record("stable", &record, &why), RECORD_NOT_SIGNED);
    EXPECT_NE(why.find("was revoked"), std::string::npos) << why;

    // The maker notices and publishes 1.2.0 again with the new key: the kept
    // archive is signed again, its contents unchanged, and the record accepted.
    const std::string old_signed = read_file(site + "/releases/Vintrel-1.2.0.zip");
    ASSERT_EQ(publish(shell_word(source) + " 1.2.0 " + shell_word(site), successor.secret_path), 0) << output();
    EXPECT_NE(output().find("kept: published before"), std::string::npos) << output();
    expect_one_object();  // the record signed again with the new key, in the one object too
    const std::string new_signed = read_file(site + "/releases/Vintrel-1.2.0.zip");
    EXPECT_NE(new_signed, old_signed);
    EXPECT_EQ(without_comment(new_signed), without_comment(old_signed));
    ASSERT_EQ(check_record("stable", &record, &why), RECORD_ACCEPTED) << why;
    version_record v120 = version("1.2.0");
    EXPECT_TRUE(release_verify_archive((site + "/" + record.archive).c_str(), &successor.public_key, &v120, reason,
                                       sizeof reason))
        << reason;
    EXPECT_EQ(read_file(site + "/api/get_file"), new_signed);
    // The floor the new key set stands: a record of its own below it goes back.
    EXPECT_TRUE(trust_note_version(&trust, record.version, &record.signed_by));
    fs::remove(site + "/api/get_version");
    ASSERT_EQ(publish(shell_word(source) + " 1.1.5 " + shell_word(site), successor.secret_path), 0) << output();
    EXPECT_EQ(check_record("stable", &record, &why), RECORD_ROLLBACK) << why;

    // A second rotation, without revoking: a launcher that slept through both learns the chain at once.
    test_key third = make_test_key(dir.path, "third");
    ASSERT_EQ(run_command(shell_word(tool) + " rotate " + shell_word(successor.secret_path) + " " +
                          shell_word(third.public_path) + " " + shell_word(site) + " >/dev/null 2>&1"),
              0);
    keys = read_file(site + "/api/get_keys");
    trust_state fresh;
    trust_init(&fresh, &maker.public_key);
    EXPECT_EQ(trust_apply_statements(&fresh, keys.data(), keys.size(), reason, sizeof reason), 2) << reason;
    EXPECT_NE(trust_find_key(&fresh, third.public_key.key_id), nullptr) << "the chain is learned in one go";
    EXPECT_NE(trust_find_key(&fresh, successor.public_key.key_id), nullptr) << "not revoked by the second rotation";
}

// A record signed by a key that the site's key statements revoke sets no floor
// for launchers that learn the revocation: publish goes below it and says what
// happens; a record of a key still trusted keeps holding publish above it.
TEST_F(publish_test, a_record_of_a_revoked_key_does_not_hold_the_next_release_above_it)
{
    test_key successor = make_test_key(dir.path, "successor");
    char old_id[17];
    release_key_id_text(maker.public_key.key_id, old_id);
    // A leaked copy of the old key signed 999.0.0, which a launcher saw.
    ASSERT_EQ(publish(shell_word(source) + " 999.0.0 " + shell_word(site)), 0) << output();
    signed_record record;
    std::string why;
    ASSERT_EQ(check_record("stable", &record, &why), RECORD_ACCEPTED) << why;
    EXPECT_TRUE(trust_note_version(&trust, record.version, &record.signed_by));
    // Before the old key is revoked, launchers that saw 999.0.0 refuse 1.0.0.
    EXPECT_EQ(publish(shell_word(source) + " 1.0.0 " + shell_word(site)), 1) << output();
    EXPECT_NE(output().find("names 999.0.0, newer than 1.0.0; launchers that saw 999.0.0 refuse older versions"),
              std::string::npos)
        << output();
    // Revoked: publish goes below it, and says why launchers take it.
    ASSERT_EQ(run_command(shell_word(tool) + " rotate " + shell_word(maker.secret_path) + " " +
                          shell_word(successor.public_path) + " " + shell_word(site) + " --revoke-old >/dev/null 2>&1"),
              0);
    ASSERT_EQ(publish(shell_word(source) + " 1.0.0 " + shell_word(site), successor.secret_path), 0) << output();
    EXPECT_EQ(output().find("refuse older versions"), std::string::npos) << output();
    EXPECT_NE(output().find(std::string("the channel's record named 999.0.0, signed by key ") + old_id +
                            ", which the site's key statements revoke"),
              std::string::npos)
        << output();
    const std::string keys = read_file(site + "/api/get_keys");
    char reason[RELEASE_REASON_BYTES] = "";
    EXPECT_GT(trust_apply_statements(&trust, keys.data(), keys.size(), reason, sizeof reason), 0) << reason;
    ASSERT_EQ(check_record("stable", &record, &why), RECORD_ACCEPTED) << why;
    EXPECT_TRUE(trust_note_version(&trust, record.version, &record.signed_by));
    // The floor the key still trusted set stands, and publish says so again.
    EXPECT_EQ(publish(shell_word(source) + " 0.9.0 " + shell_word(site), successor.secret_path), 1) << output();
    EXPECT_NE(output().find("names 1.0.0, newer than 0.9.0; launchers that saw 1.0.0 refuse older versions"),
              std::string::npos)
        << output();
}

// Runs the tool with arguments (no shell), its output into output; its exit
// status, and in *peak_kib the most memory it held at once (its peak resident set).
int run_tool_measured(const std::vector<std::string>& arguments, const std::string& output, long* peak_kib)
{
    std::vector<std::string> all = {tool};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    struct rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid) return -1;
    *peak_kib = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// publish copies the archive (a zip source to its staging, the archive to
// api/get_file) in pieces: a release of several GiB never has to fit in memory.
TEST_F(publish_test, a_large_release_is_published_without_holding_it_in_memory)
{
#ifdef PUBLISH_UNDER_SANITIZER
    // The tool is built with the same sanitizer: its runtime keeps freed
    // pieces in quarantine and its own shadow memory, so the peak says nothing
    // of what publish holds.
    GTEST_SKIP() << "memory peaks are not the program's own under a sanitizer";
#endif
    // Made in pieces, so that this process never holds it either: a child's
    // peak counts the memory of the process that started it.
    const size_t size = 64u << 20;
    const std::string data_path = dir / "large.bin";
    {
        FILE* file = fopen(data_path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::vector<unsigned long long> piece(1 << 17);    // 1 MiB
        unsigned long long state = 0x9E3779B97F4A7C15ull;  // stored: noise does not deflate
        for (size_t written = 0; written < size; written += piece.size() * 8) {
            for (unsigned long long& word : piece) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                word = state;
            }
            ASSERT_EQ(fwrite(piece.data(), 8, piece.size(), file), piece.size());
        }
        fclose(file);
    }
    const std::string zip_path = dir / "large.zip";
    int error = 0;
    zip_t* zip = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    zip_source_t* source_bytes = zip_source_file(zip, data_path.c_str(), 0, -1);
    const zip_int64_t index = zip_file_add(zip, "data/large.bin", source_bytes, ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_set_file_compression(zip, (zip_uint64_t)index, ZIP_CM_STORE, 0), 0);
    ASSERT_EQ(zip_close(zip), 0);
    fs::remove(data_path);
    long peak_kib = 0;
    ASSERT_EQ(run_tool_measured({"publish", maker.secret_path, zip_path, "1.0.0", site}, dir / "out.txt", &peak_kib), 0)
        << output();
    EXPECT_EQ(file_size(site + "/api/get_file"), file_size(site + "/releases/Vintrel-1.0.0.zip"));
    EXPECT_EQ(run_command("cmp -s " + shell_word(site + "/api/get_file") + " " +
                          shell_word(site + "/releases/Vintrel-1.0.0.zip")),
              0);
    std::string why;
    signed_record record;
    EXPECT_EQ(check_record("stable", &record, &why), RECORD_ACCEPTED) << why;
    EXPECT_LT(peak_kib, (long)(size >> 10) / 2)
        << "the tool held " << peak_kib << " KiB at once for a " << (size >> 20) << " MiB release";
}

}  // namespace

// The freshness key with the tool: freshness-key and its --revoke are key
// statements the stock minisign checks against the release key; refresh names
// every channel's record as launchers fetch it, changes no record, and a run
// that fails leaves the last statement as it was.
TEST_F(publish_test, freshness_key_and_refresh_write_checkable_statements_and_a_failed_refresh_keeps_the_last)
{
    test_key fresh = make_test_key(dir.path, "fresh");
    auto tool_run = [&](const std::string& arguments) {
        return run_command(shell_word(tool) + " " + arguments + " >" + shell_word(dir / "out.txt") + " 2>&1");
    };
    ASSERT_EQ(publish(shell_word(source) + " 1.0.0 " + shell_word(site) + " --expires-in 3650"), 0) << output();
    ASSERT_EQ(publish(shell_word(source) + " 1.0.0 " + shell_word(site) + " --channel beta"), 0) << output();
    EXPECT_EQ(output().find("refresh"), std::string::npos) << "no freshness key here yet: " << output();
    const auto records = snapshot(site);
    ASSERT_EQ(tool_run("freshness-key " + shell_word(maker.secret_path) + " " + shell_word(fresh.public_path) + " " +
                       shell_word(site)),
              0)
        << output();
    char id[17];
    release_key_id_text(fresh.public_key.key_id, id);
    EXPECT_EQ(minisign_verifies(site + "/keys/freshness-" + id + ".json", maker.public_path), 0);
    std::string keys = read_file(site + "/api/get_keys");
    char reason[RELEASE_REASON_BYTES] = "";
    EXPECT_EQ(trust_apply_statements(&trust, keys.data(), keys.size(), reason, sizeof reason), 1) << reason;
    EXPECT_NE(trust_find_freshness_key(&trust, fresh.public_key.key_id), nullptr);

    ASSERT_EQ(tool_run("refresh " + shell_word(fresh.secret_path) + " " + shell_word(site) + " --valid-for 2"), 0)
        << output();
    const std::string statement = read_file(site + "/" FRESHNESS_LOCATION);
    for (const char* channel : {"stable", "beta"}) {
        SCOPED_TRACE(channel);
        const std::string prefix = std::string(channel) == "stable" ? "" : std::string("channels/") + channel + "/";
        const std::string record = read_file(site + "/" + prefix + "api/get_version");
        freshness_context context = {&trust, channel, (long long)time(nullptr)};
        freshness_statement found;
        record_reason why = {};
        EXPECT_EQ(
            freshness_check(statement.data(), statement.size(), &context, record.data(), record.size(), &found, &why),
            FRESHNESS_CURRENT)
            << why.text << ": " << why.detail;
        EXPECT_EQ(found.expires - found.published, 2 * 3600);
    }
    // The statement's own part checks with the stock minisign against the freshness key.
    const size_t lines = [&] {
        size_t at = 0;
        for (int i = 0; i < 4; i++) at = statement.find('\n', at) + 1;
        return at;
    }();
    write_file(dir / "statement.json", statement.substr(lines));
    write_file(dir / "statement.json.minisig", statement.substr(0, lines));
    EXPECT_EQ(minisign_verifies(dir / "statement.json", fresh.public_path), 0);
    auto after = snapshot(site);
    after.erase(FRESHNESS_LOCATION);
    for (const auto& file : records) {
        if (file.first.rfind("api/get_keys", 0) != 0 && file.first.rfind("keys/", 0) != 0) {
            EXPECT_EQ(after[file.first], file.second) << file.first << " changed";
        }
    }

    // Failed runs: a bad validity, a secret key that is no key, a site without records.
    for (const std::string& arguments :
         {"refresh " + shell_word(fresh.secret_path) + " " + shell_word(site) + " --valid-for 0",
          "refresh " + shell_word(fresh.public_path) + " " + shell_word(site),
          "refresh " + shell_word(fresh.secret_path) + " " + shell_word(dir / "empty-site")}) {
        SCOPED_TRACE(arguments);
        fs::create_directories(dir / "empty-site");
        EXPECT_NE(tool_run(arguments), 0) << output();
        EXPECT_EQ(read_file(site + "/" FRESHNESS_LOCATION), statement);
    }
    EXPECT_FALSE(path_exists(dir / "empty-site/" FRESHNESS_LOCATION));

    // Revoked: the statement teaches launchers to refuse the key for good.
    ASSERT_EQ(tool_run("freshness-key " + shell_word(maker.secret_path) + " " + shell_word(fresh.public_path) + " " +
                       shell_word(site) + " --revoke"),
              0)
        << output();
    EXPECT_EQ(minisign_verifies(site + "/keys/freshness-" + id + "-revoke.json", maker.public_path), 0);
    keys = read_file(site + "/api/get_keys");
    EXPECT_EQ(trust_apply_statements(&trust, keys.data(), keys.size(), reason, sizeof reason), 1) << reason;
    EXPECT_EQ(trust_find_freshness_key(&trust, fresh.public_key.key_id), nullptr);
    EXPECT_TRUE(trust_requires_freshness(&trust));

    // A record published on a refreshed site waits for the next refresh: publish says so.
    ASSERT_EQ(publish(shell_word(source) + " 1.0.0 " + shell_word(site) + " --rollout 50"), 0) << output();
    EXPECT_NE(output().find("run quorvane-release refresh FRESHNESS_SECRET_KEY_FILE " + site + " now"),
              std::string::npos)
        << output();
}
