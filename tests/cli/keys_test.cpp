// `kivo keys` as a publisher runs it: the files it makes sign releases that verify, private
// keys are owner-only, and nothing it is given by mistake overwrites a key.
#include "kivo/signing.hpp"

#include "../support/files.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

using kivo::test::TempDir;

struct Run {
    int status = -1;
    std::string output;  // standard output and error together
};

// `kivo keys` with `arguments` (test-made paths and fixed words only, so quoting is not
// needed).
Run keys(const std::string& arguments) {
    Run run;
    FILE* pipe = ::popen((std::string(KIVO_CLI) + " keys " + arguments + " 2>&1").c_str(), "r");
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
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

}  // namespace
