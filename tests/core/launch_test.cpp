/*
 * Computes the checksum of an installed app's tree and checks that a game is started only while
 * that tree is as it was installed. The checksum tests compare app_tree_checksum with a slow,
 * plain calculation and with fixed limits, hashing files both side by side and one by one. The
 * launch tests install a small package, change it, and call open_installed with a RecordingOpener,
 * which starts nothing and notes what it was asked to open. A refusal must therefore show in two
 * places: in the error, and in the opener's list, which must not grow.
 */
#include "../support/app_archive.hpp"
#include "../support/files.hpp"
#include "../support/temp_dir.hpp"
#include "kivo/digest.hpp"
#include "kivo/launch.hpp"
#include "kivo/sha256_lanes.hpp"
#include "kivo/unpack.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>

namespace {

namespace fs = std::filesystem;
using kivo::test::game_bundle;
using kivo::test::gzip;
using kivo::test::TempDir;

using kivo::launch::Launchable;
using kivo::package::Layout;

// An opener that records what it was asked to start and answers `status`.
struct RecordingOpener {
    std::vector<Launchable> opened;
    // Read at each call, so a test can switch an opener from success to failure between launches.
    // Any value but 0 used here stands for a failed start.
    int status = 0;
    kivo::launch::Opener get() {
        // Holds a pointer to this object, which must outlive the returned opener.
        return [this](const Launchable& game) -> kivo::Result<int> {
            // Recorded before the answer is given, so a start that fails is listed too.
            opened.push_back(game);
            return status;
        };
    }
};

// The bundle rules are the core's on every build: installed and opened as a macOS build.
constexpr Layout macos = kivo::package::layout_of("macos-aarch64");

// Pins the exact text that is hashed. A change to its spelling, order or modes would give
// installed games a different checksum.
TEST(TreeChecksum, IsTheDigestOfTheCompactPathMap) {
    TempDir dir;
    fs::create_directories(dir / "A.app/Contents");
    std::ofstream(dir / "A.app/Contents/x") << "hi";
    // Modes are set explicitly because the ones a new file gets depend on the umask. The checksum
    // holds them in decimal: 0644 is 420 and 0777 is 511.
    fs::permissions(dir / "A.app/Contents/x", fs::perms(0644));
    std::ofstream(dir / "A.app/run") << "";
    fs::permissions(dir / "A.app/run", fs::perms(0777));
    // Paths are relative to the root and sorted. A directory has 0 for its mode and a word in
    // place of a digest, and an empty file has the digest of no bytes.
    const std::string by_hand =
        R"({"A.app":[0,"directory"],"A.app/Contents":[0,"directory"],)"
        R"("A.app/Contents/x":[420,"8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4"],)"
        R"("A.app/run":[511,"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"]})";
    EXPECT_EQ(*kivo::launch::app_tree_checksum(dir.path()), kivo::digest(by_hand));
}

// The tree checksum as its definition reads: one file after another, each read whole.
std::string sequential_checksum(const fs::path& root) {
    // Directory iteration has no fixed order. The map sorts the paths, which the checksum depends
    // on.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).generic_string();
        if (entry.is_directory()) {
            entries[relative] = R"([0,"directory"])";
            continue;
        }
        // Keeps the nine permission bits and drops others such as setuid, so those do not affect
        // the result.
        const auto mode = static_cast<unsigned>(entry.status().permissions()) & 0777;
        entries[relative] = "[" + std::to_string(mode) + ",\"" +
                            kivo::digest(kivo::test::read_bytes(entry.path())) + "\"]";
    }
    std::string text = "{";
    // The text starts as a single brace, so a length above 1 means that an entry is already there
    // and a comma is due. dump() quotes and escapes the path.
    for (const auto& [path, value] : entries)
        text += (text.size() > 1 ? "," : "") + nlohmann::json(path).dump() + ":" + value;
    return kivo::digest(text + "}");
}

// Runs `check` with the files hashed side by side in lanes (where the processor has them) and
// one by one.
void both_ways(const std::function<void()>& check) {
    for (const bool lanes : {true, false}) {
        // On a processor without lanes both rounds hash one by one, and the label says so.
        SCOPED_TRACE(lanes && kivo::sha256_lanes::enabled() ? "side by side" : "one by one");
        kivo::sha256_lanes::set_enabled_for_testing(lanes);
        check();
    }
    // The switch is global, so it is set back for the tests that follow. An ASSERT inside check
    // leaves only that lambda, so this line is still reached.
    kivo::sha256_lanes::set_enabled_for_testing(true);
}

TEST(TreeChecksum, HashingFilesInParallelGivesTheSequentialAnswer) {
    const std::function<void(const fs::path&)> trees[] = {
        [](const fs::path& root) { kivo::test::write_text(root / "only", "one file"); },
        [](const fs::path& root) {
            // 600 files over 23 × 5 = 115 folders, with sizes from 0 to 4,193 bytes in steps of 7,
            // so each folder holds several files of different length.
            for (int i = 0; i < 600; ++i) {
                const fs::path file = root / ("d" + std::to_string(i % 23)) /
                                      ("e" + std::to_string(i % 5)) / ("f" + std::to_string(i));
                fs::create_directories(file.parent_path());
                kivo::test::write_bytes(file,
                                        kivo::test::noise(static_cast<std::size_t>(i * 7), i));
                fs::permissions(file, fs::perms(i % 3 == 0 ? 0755 : 0640));
            }
            // Directories without files must appear in the checksum as well, though there is
            // nothing in them to hash.
            fs::create_directories(root / "empty/dir");
        },
        [](const fs::path& root) {
            // Three files a little over 6 MiB, each a byte longer than the one before, beside a
            // tiny one.
            for (int i = 0; i < 3; ++i)
                kivo::test::write_bytes(root / ("large" + std::to_string(i)),
                                        kivo::test::noise((6u << 20) + 1 + i, 100 + i));
            kivo::test::write_text(root / "small", "beside them");
        },
        // Sizes at the edges of a block, of its padding and of a read, more files than lanes,
        // and one file that goes on long after the others.
        [](const fs::path& root) {
            // SHA-256 padding takes at least 9 bytes of a 64-byte block. 55 bytes still fit in one
            // block, 56 need a second, and 119 and 120 are the same edge one block later.
            const std::size_t sizes[] = {0,     1,     55,    56,    63,    64,    65,
                                         119,   120,   127,   128,   4095,  4096,  32767,
                                         32768, 32769, 65535, 65536, 65537, 99991, 131072};
            int i = 0;
            // The second copy is one byte longer than the first, so this makes 42 files, twice the
            // number of sizes listed.
            for (const std::size_t size : sizes)
                for (int copy = 0; copy < 2; ++copy, ++i)
                    kivo::test::write_bytes(root / ("f" + std::to_string(i)),
                                            kivo::test::noise(size + copy, i));
            kivo::test::write_bytes(root / "long", kivo::test::noise(3u << 20, 7));
        },
    };
    for (const auto& make : trees) {
        TempDir dir;
        make(dir.path());
        // Worked out once by the plain method, so both ways of hashing are held to an answer that
        // comes from neither.
        const auto expected = sequential_checksum(dir.path());
        both_ways([&] {
            const auto parallel = kivo::launch::app_tree_checksum(dir.path());
            ASSERT_TRUE(parallel) << parallel.error().display();
            EXPECT_EQ(*parallel, expected);
        });
    }
}

TEST(TreeChecksum, RefusesTheSameWithFilesHashedInParallel) {
    // Each tree holds many files to hash beside what is refused.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string outcome;
    } cases[] = {
        {"8,192 entries", [](const fs::path& root) { kivo::test::write_text(root / "one", ""); },
         "ok"},
        {"8,193 entries",
         [](const fs::path& root) {
             // Two files on top of the 8,191 entries make 8,193, one too many. The case before
             // adds one and lands exactly on the limit.
             kivo::test::write_text(root / "one", "");
             kivo::test::write_text(root / "two", "");
         },
         "Invalid cached app"},
        {"512 MiB of files",
         [](const fs::path& root) {
             // The files left alone add up to 199 bytes: f2 to f199 with one byte each, and
             // "last". With f0 at 256 MiB - 199 and f1 at 256 MiB the total is exactly 512 MiB.
             fs::resize_file(root / "f0", (256u << 20) - 199);
             fs::resize_file(root / "f1", 256u << 20);
         },
         "ok"},
        {"a byte more than 512 MiB",
         [](const fs::path& root) {
             // One byte more in f0 than in the case above, so the total is 512 MiB + 1.
             fs::resize_file(root / "f0", (256u << 20) - 198);
             fs::resize_file(root / "f1", 256u << 20);
         },
         "Invalid cached app size"},
        {"a link", [](const fs::path& root) { fs::create_symlink("f1", root / "link"); },
         "Invalid cached app entry"},
        {"a fifo", [](const fs::path& root) { ::mkfifo((root / "fifo").c_str(), 0644); },
         "Invalid cached app entry"},
        {"a name that is not UTF-8",
         [](const fs::path& root) { kivo::test::write_text(root / "caf\xff", ""); },
         "Invalid cache path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A directory of files of a byte (the first empty) and one more file: 8,191 entries
        // for the cases that count them, 202 for the others.
        const bool counting = std::string_view(c.name).ends_with("entries");
        fs::create_directory(dir / "d");
        // The folder, 8,189 files and "last" make 8,191 entries. The choice hangs on the case's
        // name ending in "entries", so renaming a case can change its tree.
        for (int i = 0; i < (counting ? 8189 : 200); ++i)
            kivo::test::write_text(dir / "d" / ("f" + std::to_string(i)), i == 0 ? "" : "x");
        kivo::test::write_text(dir / "last", "x");
        // The case changes the subfolder and not the root, so what is refused lies below the top
        // level.
        c.make(dir / "d");
        both_ways([&] {
            const auto sum = kivo::launch::app_tree_checksum(dir.path());
            // Success is turned into the word ok, so one comparison serves both outcomes.
            EXPECT_EQ(sum ? std::string("ok") : sum.error().display(), c.outcome);
        });
    }
}

TEST(TreeChecksum, RefusesLinksAndOtherEntries) {
    TempDir dir;
    fs::create_directories(dir / "A.app");
    fs::create_symlink("/etc/passwd", dir / "A.app/link");
    EXPECT_EQ(kivo::launch::app_tree_checksum(dir.path()).error().display(),
              "Invalid cached app entry");
    TempDir bad_name;
    std::ofstream(bad_name / "caf\xff") << "";
    EXPECT_EQ(kivo::launch::app_tree_checksum(bad_name.path()).error().display(),
              "Invalid cache path");
}

// Each change gets a fresh installation, which is opened once before the change and once after.
TEST(OpenInstalled, AnyChangeToABundleBlocksTheLaunch) {
    const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
        {"one byte",
         [](const fs::path& b) {
             // Writing to an existing file keeps its mode, so here only the contents differ.
             std::ofstream(b / "Contents/MacOS/game") << "#!/bin/sh\nexit 1\n";
         }},
        {"one mode",
         [](const fs::path& b) { fs::permissions(b / "Contents/MacOS/game", fs::perms(0700)); }},
        {"one more file", [](const fs::path& b) { std::ofstream(b / "Contents/notes") << ""; }},
        {"one file less", [](const fs::path& b) { fs::remove(b / "Contents/Info.plist"); }},
    };
    for (const auto& [name, change] : changes) {
        TempDir dir;
        auto bundle =
            kivo::unpack::install(gzip(game_bundle().finish()), dir / "installs", nullptr, macos);
        ASSERT_TRUE(bundle);
        RecordingOpener opener;
        // Shows that the untouched bundle opens, so the refusal below can only come from the
        // change.
        ASSERT_TRUE(kivo::launch::open_installed(*bundle, opener.get(), {}, macos));
        change(*bundle);
        auto opened = kivo::launch::open_installed(*bundle, opener.get(), {}, macos);
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error().display(), "Invalid or damaged installation; reinstall the game")
            << name;
        // Exactly one entry, from the launch before the change: the refused launch never reached
        // the opener.
        EXPECT_EQ(opener.opened, std::vector<Launchable>(1, Launchable{macos, *bundle, {}}))
            << name;
    }
}

TEST(OpenInstalled, OnlyTheBundleOfItsOwnInstallOpens) {
    TempDir dir;
    auto bundle =
        kivo::unpack::install(gzip(game_bundle().finish()), dir / "installs", nullptr, macos);
    ASSERT_TRUE(bundle);
    RecordingOpener opener;
    // A neighbour of the real bundle in the same folder, and below it a bare relative name.
    // Neither is the bundle that was installed.
    EXPECT_EQ(
        kivo::launch::open_installed(bundle->parent_path() / "Other.app", opener.get(), {}, macos)
            .error()
            .display(),
        "Invalid or damaged installation; reinstall the game");
    EXPECT_EQ(kivo::launch::open_installed("Game.app", opener.get(), {}, macos).error().display(),
              "Invalid or damaged installation; reinstall the game");
    opener.status = 1;
    EXPECT_EQ(kivo::launch::open_installed(*bundle, opener.get(), {}, macos).error().display(),
              "macOS could not open this app");
    // Three attempts but one entry: the two wrong paths were refused before the opener was called,
    // while the failed start was recorded.
    EXPECT_EQ(opener.opened, std::vector<Launchable>(1, Launchable{macos, *bundle, {}}));
}

TEST(OpenInstalled, ALinuxPackageStartsItsRootExecutableOnceItsTreeIsVerified) {
    TempDir dir;
    auto root = kivo::unpack::install(gzip(kivo::test::game_package().finish()), dir / "installs",
                                      nullptr, Layout::linux_executable);
    ASSERT_TRUE(root) << root.error().display();
    EXPECT_EQ(root->filename(), "app");
    RecordingOpener opener;
    ASSERT_TRUE(kivo::launch::open_installed(*root, opener.get(), {}, Layout::linux_executable));
    // For this layout the opener is also given the executable to run, a file directly in the
    // package's root. For a macOS bundle that field stays empty.
    const Launchable started{Layout::linux_executable, *root, *root / "game"};
    EXPECT_EQ(opener.opened, std::vector<Launchable>{started});

    const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
        {"one byte", [](const fs::path& r) { std::ofstream(r / "game") << "#!/bin/sh\nexit 1\n"; }},
        {"one mode", [](const fs::path& r) { fs::permissions(r / "game", fs::perms(0700)); }},
        {"a second executable",
         [](const fs::path& r) {
             // Adding an empty executable leaves the existing files untouched, yet the launch must
             // be refused.
             std::ofstream(r / "other") << "";
             fs::permissions(r / "other", fs::perms(0755));
         }},
        {"the executable swapped for a link",
         [](const fs::path& r) {
             // The link leads to the very same bytes, so following it would hide the swap.
             fs::rename(r / "game", r / "data/game");
             fs::create_symlink("data/game", r / "game");
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        TempDir other;
        auto installed =
            kivo::unpack::install(gzip(kivo::test::game_package().finish()), other / "installs",
                                  nullptr, Layout::linux_executable);
        ASSERT_TRUE(installed);
        change(*installed);
        RecordingOpener refused;
        const auto opened =
            kivo::launch::open_installed(*installed, refused.get(), {}, Layout::linux_executable);
        ASSERT_FALSE(opened);
        // Either text is accepted, since a link can be refused as an entry of the wrong kind
        // before any checksums are compared.
        EXPECT_TRUE(opened.error().display() ==
                        "Invalid or damaged installation; reinstall the game" ||
                    opened.error().display() == "Invalid cached app entry")
            << opened.error().display();
        EXPECT_TRUE(refused.opened.empty());
    }
    // The package's root is what opens: a path inside it, or its "ready-" folder, does not.
    for (const fs::path& wrong : {*root / "game", root->parent_path(), *root / "data"}) {
        // A new opener for each path, so an empty list proves that this path started nothing.
        RecordingOpener refused;
        EXPECT_FALSE(
            kivo::launch::open_installed(wrong, refused.get(), {}, Layout::linux_executable))
            << wrong;
        EXPECT_TRUE(refused.opened.empty()) << wrong;
    }
    // The changes above were made to other installations, so this tree still verifies and the
    // error comes from the start itself.
    opener.status = 1;
    EXPECT_EQ(kivo::launch::open_installed(*root, opener.get(), {}, Layout::linux_executable)
                  .error()
                  .display(),
              "The game could not be started");
}

}  // namespace
