// `kivo keys` as a publisher runs it: the files it makes sign releases that verify, private
// keys are owner-only, and nothing it is given by mistake overwrites a key.
#include "kivo/signing.hpp"

#include "../support/command.hpp"
#include "../support/files.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using kivo::test::TempDir;

// `kivo keys` with `arguments` (test-made paths and fixed words only).
kivo::test::CommandRun keys(const std::string& arguments, int seconds = 60) {
    return kivo::test::run_command(std::string(KIVO_CLI) + " keys " + arguments, seconds);
}

mode_t mode_of(const std::filesystem::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
}

TEST(KeysCommand, MakesTheFilesThatSigningReadsAndTheProofVerifies) {
    const TempDir dir;
    const auto root = keys("root " + (dir / "root.der").string());
    ASSERT_EQ(root.status, 0) << root.output;
    const auto release = keys("release " + (dir / "release.der").string());
    ASSERT_EQ(release.status, 0) << release.output;
    EXPECT_EQ(mode_of(dir / "root.der"), 0600u);
    EXPECT_EQ(mode_of(dir / "release.der"), 0600u);
    // Each prints the new public key, which is the one in the file.
    const auto root_key = kivo::signing::read_key_file(dir / "root.der");
    ASSERT_TRUE(root_key.has_value()) << root_key.error().display();
    EXPECT_EQ(root.output, root_key->public_hex() + "\n");

    const auto delegated =
        keys("delegate --root " + (dir / "root.der").string() + " --release " +
             (dir / "release.der").string() + " --project copperleaf/drift-lane --generation 3 " +
             (dir / "delegation.json").string());
    ASSERT_EQ(delegated.status, 0) << delegated.output;
    const auto delegation = kivo::signing::read_delegation_file(dir / "delegation.json");
    ASSERT_TRUE(delegation.has_value()) << delegation.error().display();
    EXPECT_EQ(delegation->root, root_key->public_hex());
    EXPECT_EQ(delegation->key + "\n", release.output);
    EXPECT_EQ(delegation->generation, 3u);
    EXPECT_TRUE(delegation->valid("copperleaf/drift-lane"));
    EXPECT_FALSE(delegation->valid("copperleaf/other"));

    const std::string digest(64, 'c');
    const auto proof =
        kivo::signing::sign(dir / "release.der", dir / "delegation.json", "copperleaf/drift-lane",
                            "1.2.0", "macos-aarch64", digest, 4096);
    ASSERT_TRUE(proof.has_value()) << proof.error().display();
    EXPECT_TRUE(proof->valid(root_key->public_hex(), "copperleaf/drift-lane", "1.2.0",
                             "macos-aarch64", digest, 4096));
}

TEST(KeysCommand, NeverOverwritesAFileAndExplainsBadArguments) {
    const TempDir dir;
    ASSERT_EQ(keys("release " + (dir / "release.der").string()).status, 0);
    const auto before = kivo::test::read_bytes(dir / "release.der");
    const auto again = keys("root " + (dir / "release.der").string());
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("kivo: " + (dir / "release.der").string() + ": File exists"),
              std::string::npos)
        << again.output;
    EXPECT_EQ(kivo::test::read_bytes(dir / "release.der"), before);

    const std::string files = " --root " + (dir / "release.der").string() + " --release " +
                              (dir / "release.der").string();
    const auto out = (dir / "d.json").string();
    struct Case {
        std::string arguments;
        int status;
        std::string says;
    } const cases[] = {
        {"", 2, "A subcommand is required"},
        {"mint x", 2, "A subcommand is required"},
        {"root", 2, "out is required"},
        {"delegate" + files + " --generation 1 " + out, 2, "--project is required"},
        {"delegate" + files + " --project Bad/name --generation 1 " + out, 4,
         "kivo: Expected namespace/project"},
        {"delegate" + files + " --project a/b --generation 4294967296 " + out, 2,
         "Could not convert: --generation"},
        {"delegate" + files + " --project a/b --generation -1 " + out, 2,
         "Could not convert: --generation"},
        {"delegate" + files + " --project a/b --generation 1", 2, "out is required"},
        {"delegate --root " + out + ".missing --release " + (dir / "release.der").string() +
             " --project a/b --generation 1 " + out,
         1, "kivo: " + out + ".missing: No such file or directory (os error 2)"},
    };
    for (const auto& [arguments, status, says] : cases) {
        const auto run = keys(arguments);
        EXPECT_EQ(run.status, status) << arguments;
        EXPECT_NE(run.output.find(says), std::string::npos) << arguments << "\n" << run.output;
    }
    EXPECT_FALSE(std::filesystem::exists(out)) << "a refused delegation left a file";

    const auto text = (dir / "text.der");
    kivo::test::write_text(text, "-----BEGIN PRIVATE KEY-----\n");
    const auto refused =
        keys("delegate --root " + text.string() + " --release " + (dir / "release.der").string() +
             " --project a/b --generation 1 " + out);
    EXPECT_EQ(refused.status, 4);
    EXPECT_NE(refused.output.find("Invalid Ed25519 private key"), std::string::npos)
        << refused.output;
}

TEST(KeysCommand, RefusesGenerationZeroAndARootDelegatingItselfBeforeWritingAnything) {
    const TempDir dir;
    ASSERT_EQ(keys("root " + (dir / "root.der").string()).status, 0);
    ASSERT_EQ(keys("release " + (dir / "release.der").string()).status, 0);
    std::filesystem::copy_file(dir / "root.der", dir / "root-copy.der");
    const auto out = (dir / "d.json").string();
    const std::string generation_zero =
        "kivo: The generation must be 1 or more: players refuse a delegation of generation 0";
    const std::string same_key =
        "kivo: The root and the release key are the same key: make a release key with 'kivo "
        "keys release' and delegate that one";
    const struct {
        std::string root, release, generation, says;
    } cases[] = {
        {"root.der", "release.der", "0", generation_zero},
        {"root.der", "root.der", "1", same_key},
        {"root.der", "root-copy.der", "1", same_key},
    };
    for (const auto& c : cases) {
        const auto run = keys("delegate --root " + (dir / c.root).string() + " --release " +
                              (dir / c.release).string() + " --project a/b --generation " +
                              c.generation + " " + out);
        EXPECT_EQ(run.status, 4) << c.release << " " << c.generation;
        EXPECT_EQ(run.output, c.says + "\n");
        EXPECT_FALSE(std::filesystem::exists(out)) << "a refused delegation left a file";
    }
}

TEST(KeysCommand, ReadsKeyFilesOnlyWhenTheyAreSmallRegularFiles) {
    const TempDir dir;
    ASSERT_EQ(keys("release " + (dir / "release.der").string()).status, 0);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    // Sparse: a file far larger than any key, which must be refused without being read.
    kivo::test::write_text(dir / "huge.der", "");
    std::filesystem::resize_file(dir / "huge.der", 8ULL << 30);
    kivo::test::write_text(dir / "past-the-cap.der", std::string(64 * 1024 + 1, 'k'));
    const struct {
        std::string file;
        int status;
        std::string says;
    } cases[] = {
        {"/dev/zero", 4, "/dev/zero is not a regular file"},
        // Opened without waiting for a writer: a hang here is ended by the harness's time
        // bound and fails as status 124.
        {(dir / "pipe").string(), 4, (dir / "pipe").string() + " is not a regular file"},
        {(dir / "folder").string(), 4, (dir / "folder").string() + " is not a regular file"},
        {(dir / "huge.der").string(), 10, (dir / "huge.der").string() + " is larger than 64 KiB"},
        {(dir / "past-the-cap.der").string(), 10,
         (dir / "past-the-cap.der").string() + " is larger than 64 KiB"},
    };
    const auto out = (dir / "d.json").string();
    for (const auto& c : cases)
        for (const bool as_root : {true, false}) {
            const auto release = (dir / "release.der").string();
            const auto run =
                keys("delegate --root " + (as_root ? c.file : release) + " --release " +
                         (as_root ? release : c.file) + " --project a/b --generation 1 " + out,
                     20);
            EXPECT_EQ(run.status, c.status) << c.file << "\n" << run.output;
            EXPECT_EQ(run.output, "kivo: " + c.says + "\n") << c.file;
        }
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
