// Tampering: random single-byte changes of a signed release archive. Every
// change must be refused by the signature check, both the file check and the
// proof made while downloading, and a sample of them is taken
// through the whole update against the reference update server, after which
// the installation (rundata and ddata/current_version.json) must be exactly as
// before. The seed is printed; QUORVANE_TAMPER_SEED repeats a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "release_fixtures.h"
#include "release_signing.h"
#include "test_support.h"
#include "known_versions.h"
#include "versionControl.h"

namespace {

double fake_now = 1000.0;
double fake_clock()
{
    return fake_now;
}

const int mutation_count = 1000;
const int full_update_every = 20;  // one mutation in this many goes through version_control(true)

// Everything below dir: relative path -> kind and contents, so that any change
// to a file, a link or a folder (added, removed, rewritten) tells.
std::map<std::string, std::string> snapshot(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), dir).string();
        if (it->is_symlink())
            entries[name] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            entries[name] = "folder";
        else
            entries[name] = "file " + read_file(it->path().string());
    }
    return entries;
}

unsigned long long seed_of_this_run()
{
    const char* text = getenv("QUORVANE_TAMPER_SEED");
    if (text && *text) return strtoull(text, nullptr, 0);
    return std::random_device{}();
}

TEST(tampering, every_single_byte_change_of_a_signed_release_is_refused_and_nothing_installed)
{
    temp_dir work, release, keys;
    scoped_chdir in_work(work.path);
    version_control_set_clock(fake_clock);
    test_key maker = make_test_key(keys.path, "maker");
    ASSERT_TRUE(version_control_set_public_key(maker.public_line.c_str()));

    // A signed release 1.4.2, and an installation of 1.0.0 beside a user's file.
    const std::string archive = release / publish_release(maker, release.path, "1.4.2",
                                                          {{"Vintrel.exe", "MZ new program " + std::string(2000, 'n')},
                                                           {"data/readme.txt", "sample data\n"},
                                                           {"data/levels/1.dat", std::string(300, '\1')}});
    const std::string archive_below = archive.substr(release.path.size() + 1);
    char reason[RELEASE_REASON_BYTES];
    const std::string signed_bytes = read_file(archive);
    const version_record expected = {1, 4, 2};
    ASSERT_TRUE(release_verify_archive(archive.c_str(), &maker.public_key, &expected, reason, sizeof reason)) << reason;

    std::filesystem::create_directories("ddata");
    write_file("ddata/current_version.json", "{\"version\":\"1.0.0\"}");
    std::filesystem::create_directories("rundata/data");
    write_file("rundata/Vintrel.exe", "MZ old program");
    write_file("rundata/data/user.cfg", "kept");
    const auto installed_before = snapshot("rundata");
    const std::string record_before = read_file("ddata/current_version.json");

    test_server server(release.path);
    version_control_set_update_server(("127.0.0.1:" + std::to_string(server.port)).c_str());
    fake_now += 2.0;
    ASSERT_TRUE(version_control(false));
    ASSERT_EQ(known_latest().major * 10000 + known_latest().minor * 100 + known_latest().patch, 10402);

    // Minisign leaves the untrusted comment's text out of both signatures on
    // purpose (any tool may rewrite it), so changes there are not tampering
    // with the release; every other byte of the file is covered.
    const std::string untrusted = "untrusted comment: ";
    const size_t comment_text_start = signed_bytes.rfind(untrusted) + untrusted.size();
    const size_t comment_text_end = signed_bytes.find('\n', comment_text_start);
    ASSERT_NE(comment_text_end, std::string::npos);
    const size_t covered = signed_bytes.size() - (comment_text_end - comment_text_start);

    const unsigned long long seed = seed_of_this_run();
    printf("tampering: seed %llu (QUORVANE_TAMPER_SEED=%llu repeats this run), %zu-byte archive, %zu bytes covered\n",
           seed, seed, signed_bytes.size(), covered);
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<size_t> pick_position(0, covered - 1);
    std::uniform_int_distribution<int> pick_change(1, 255);

    int refused_by_check = 0, refused_by_update = 0;
    const std::string mutated_path = work / "mutated.zip";
    for (int i = 0; i < mutation_count; i++) {
        size_t position = pick_position(random);
        if (position >= comment_text_start) position += comment_text_end - comment_text_start;
        std::string mutated = signed_bytes;
        mutated[position] = (char)(mutated[position] ^ pick_change(random));
        SCOPED_TRACE("mutation " + std::to_string(i) + ": byte " + std::to_string(position) + " from " +
                     std::to_string((unsigned char)signed_bytes[position]) + " to " +
                     std::to_string((unsigned char)mutated[position]));

        write_file(mutated_path, mutated);
        bool accepted =
            release_verify_archive(mutated_path.c_str(), &maker.public_key, &expected, reason, sizeof reason);
        // The download's proof, fed in pieces as receives would bring them.
        release_proof* proof = release_proof_begin();
        for (size_t at = 0; at < mutated.size(); at += 97)
            release_proof_update(proof, mutated.data() + at, std::min<size_t>(97, mutated.size() - at));
        bool proven = release_proof_verify(proof, &maker.public_key, &expected, reason, sizeof reason);
        release_proof_end(proof);
        EXPECT_FALSE(accepted);
        EXPECT_FALSE(proven);
        if (!accepted && !proven) refused_by_check++;

        if (i % full_update_every == 0) {
            // The record names the changed archive (as a maker who signs
            // whatever a build hands over would): the archive's own signature
            // is what has to refuse it.
            write_file(archive, mutated);
            write_signed_record(maker, release.path, "1.4.2", archive_below);
            fake_now += 2.0;
            ASSERT_TRUE(version_control(false));
            fake_now += 2.0;
            stderr_capture log(work / "update.log");
            EXPECT_TRUE(version_control(true));  // the server was reached
            std::string lines = log.finish();
            bool installed = version_control_last_update_installed();
            EXPECT_FALSE(installed) << lines;
            EXPECT_EQ(count_lines_with(lines, "rejected"), 1) << lines;
            EXPECT_EQ(read_file("ddata/current_version.json"), record_before);
            EXPECT_TRUE(snapshot("rundata") == installed_before) << "rundata changed";
            EXPECT_FALSE(path_exists("ddata/out.zip"));  // a refused archive is deleted
            if (!installed && snapshot("rundata") == installed_before) refused_by_update++;
        }
    }
    printf("tampering: %d of %d mutations refused by both signature checks, %d of %d refused by the whole update "
           "with nothing installed\n",
           refused_by_check, mutation_count, refused_by_update,
           (mutation_count + full_update_every - 1) / full_update_every);
    EXPECT_EQ(refused_by_check, mutation_count);

    // The untouched release still goes in: the refusals were the changes' doing.
    write_file(archive, signed_bytes);
    write_signed_record(maker, release.path, "1.4.2", archive_below);
    fake_now += 2.0;
    ASSERT_TRUE(version_control(false));
    fake_now += 2.0;
    EXPECT_TRUE(version_control(true));
    EXPECT_TRUE(version_control_last_update_installed());
    EXPECT_EQ(read_file("rundata/data/readme.txt"), "sample data\n");
    EXPECT_EQ(read_file("rundata/data/user.cfg"), "kept");
    version_control_set_update_server(nullptr);
}

}  // namespace
