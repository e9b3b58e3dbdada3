#include "../support/app_archive.hpp"
#include "../support/files.hpp"
#include "../support/free_space.hpp"
#include "../support/temp_dir.hpp"
#include "kivo/digest.hpp"
#include "kivo/sys.hpp"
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
using kivo::test::TarBuilder;
using kivo::test::TempDir;

// An opener that records what it was asked to open and answers `status`.
struct RecordingOpener {
    std::vector<fs::path> opened;
    int status = 0;
    kivo::unpack::Opener get() {
        return [this](const fs::path& bundle) -> kivo::Result<int> {
            opened.push_back(bundle);
            return status;
        };
    }
};

std::vector<fs::path> everything_under(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        found.push_back(fs::relative(entry.path(), root));
    return found;
}

// The archive as built so far, without its end-of-archive blocks.
std::vector<std::uint8_t> without_end(const TarBuilder& tar) {
    return tar.bytes();
}

std::string display(const kivo::Result<fs::path>& result) {
    return result ? "ok" : result.error().display();
}

// A gzip stream of a tar whose single file claims `size` bytes of zeros, made without ever
// holding the expanded bytes.
std::vector<std::uint8_t> zero_bomb(std::uint64_t size) {
    const auto block = TarBuilder::header({.name = "Game.app/big", .type = '0', .size = size});
    const std::string head(block.begin(), block.end());
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(1 << 16);
    const std::string zeros(1 << 20, '\0');
    auto feed = [&](const std::string& chunk, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        stream.avail_in = static_cast<uInt>(chunk.size());
        do {
            stream.next_out = buffer.data();
            stream.avail_out = static_cast<uInt>(buffer.size());
            deflate(&stream, flush);
            out.insert(out.end(), buffer.data(), buffer.data() + buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    feed(head, Z_NO_FLUSH);
    for (std::uint64_t fed = 0; fed < size; fed += zeros.size())
        feed(zeros, Z_NO_FLUSH);
    feed("", Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// The gzip stream with its CRC-32 spoilt: every byte of the tar reads fine.
std::vector<std::uint8_t> damaged_check_value(std::vector<std::uint8_t> archive) {
    archive[archive.size() - 8] ^= 0xff;
    return archive;
}

TEST(Install, HostileArchivesAreRefusedAndLeaveNothingBehind) {
    TarBuilder many = game_bundle();
    for (int i = 0; i < 4091; ++i)
        many.file("Game.app/f" + std::to_string(i), "");
    struct Case {
        const char* name;
        std::vector<std::uint8_t> archive;
        std::string failure;
    };
    const Case cases[] = {
        {"parent path", gzip(game_bundle().file("../evil", "x").finish()),
         "Invalid app archive path"},
        {"nested parent", gzip(game_bundle().file("Game.app/../../evil", "x").finish()),
         "Invalid app archive path"},
        {"absolute path", gzip(game_bundle().file("/tmp/kivo-evil", "x").finish()),
         "Invalid app archive path"},
        {"symbolic link",
         gzip(
             game_bundle()
                 .entry({.name = "Game.app/link", .type = '2', .mode = 0777, .link = "/etc/passwd"})
                 .finish()),
         "App archive contains an unsupported entry type"},
        {"hard link",
         gzip(game_bundle()
                  .entry({.name = "Game.app/hard",
                          .type = '1',
                          .mode = 0644,
                          .link = "Game.app/Contents/Info.plist"})
                  .finish()),
         "App archive contains an unsupported entry type"},
        {"device",
         gzip(game_bundle().entry({.name = "Game.app/dev", .type = '3', .mode = 0644}).finish()),
         "App archive contains an unsupported entry type"},
        {"fifo",
         gzip(game_bundle().entry({.name = "Game.app/fifo", .type = '6', .mode = 0644}).finish()),
         "App archive contains an unsupported entry type"},
        {"4,097 entries", gzip(TarBuilder(many).file("Game.app/one-more", "").finish()),
         "App archive contains too many entries"},
        {"short data",
         gzip(without_end(game_bundle().entry({.name = "Game.app/short", .size = 4096}, "abc"))),
         "Truncated app archive"},
        {"same path twice",
         gzip(game_bundle().file("Game.app/Contents/MacOS/game", "again").finish()),
         "File exists (os error 17)"},
        {"readme beside the bundle", gzip(game_bundle().file("README", "hi").finish()),
         "Expected one top-level macOS .app bundle"},
        {"nothing", gzip(TarBuilder().finish()), "Empty app archive"},
        {"no Info.plist", gzip(TarBuilder().directory("Game.app/").file("Game.app/x", "").finish()),
         "Expected one top-level macOS .app bundle"},
        {"gzip bomb", zero_bomb(600ull << 20), "Truncated app archive"},
        {"damage after the end of the tar", damaged_check_value(gzip(game_bundle().finish())),
         "invalid gzip data: incorrect data check"},
    };
    for (const auto& [name, archive, failure] : cases) {
        TempDir dir;
        const fs::path installs = dir / "libraries/x/installs/d";
        auto installed = kivo::unpack::install(archive, installs);
        EXPECT_EQ(display(installed), failure) << name;
        // The install directory is left empty and nothing was written anywhere else.
        EXPECT_EQ(everything_under(dir.path()),
                  (std::vector<fs::path>{"libraries", "libraries/x", "libraries/x/installs",
                                         "libraries/x/installs/d"}))
            << name;
    }
    EXPECT_FALSE(fs::exists("/tmp/kivo-evil"));
}

TEST(Install, AcceptsDotPathsAndMasksModes) {
    TempDir dir;
    TarBuilder tar;
    tar.directory("./Game.app/")
        .file("./Game.app/Contents/Info.plist", "<plist/>")
        .file("./Game.app/Contents/MacOS/game", "#!/bin/sh\n", 04777);
    auto bundle = kivo::unpack::install(gzip(tar.finish()), dir / "installs");
    ASSERT_TRUE(bundle) << bundle.error().display();
    struct stat info {};
    ASSERT_EQ(::stat((*bundle / "Contents/MacOS/game").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST(Install, TheSameBytesTwiceReuseTheFirstInstall) {
    TempDir dir;
    const auto archive = gzip(game_bundle().finish());
    auto first = kivo::unpack::install(archive, dir / "installs");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->filename(), "Game.app");
    EXPECT_TRUE(
        first->parent_path().parent_path().filename().string().starts_with("ready-kivo-stage-"));
    auto second = kivo::unpack::install(archive, dir / "installs");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(everything_under(dir / "installs").size(),
              everything_under(first->parent_path().parent_path()).size() + 1);

    // A damaged earlier install is not reused.
    std::ofstream(*first / "Contents/extra") << "x";
    auto third = kivo::unpack::install(archive, dir / "installs");
    ASSERT_TRUE(third);
    EXPECT_NE(*third, *first);
}

TEST(Install, AnArchiveThatDoesNotFitOnTheDiskIsRefusedBeforeAnythingIsCreated) {
    TempDir dir;
    // What the archive expands to comes from its gzip trailer: 412 MiB here.
    auto archive = gzip(game_bundle().finish());
    const std::uint32_t claimed = 412u << 20;
    for (int i = 0; i < 4; ++i)
        archive[archive.size() - 4 + i] = static_cast<std::uint8_t>(claimed >> (8 * i));
    EXPECT_EQ(kivo::unpack::expanded_size(archive), claimed);
    {
        const kivo::test::FreeSpace free(100'977'459);  // 96.3 MiB
        const auto refused = kivo::unpack::install(archive, dir / "installs");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  "Not enough disk space: needs 412.0 MiB, 96.3 MiB free");
        EXPECT_TRUE(refused.error().is<kivo::Error::Io>());
        EXPECT_EQ(refused.error().os_code(), ENOSPC);
        EXPECT_FALSE(fs::exists(dir / "installs"));
    }
    // The length in the trailer is only a hint, bounded by what unpacking ever reads and by
    // the archive itself (a wrapped or multi-member trailer reads small).
    archive[archive.size() - 1] = 0xff;
    EXPECT_EQ(kivo::unpack::expanded_size(archive), kivo::unpack::max_app_bytes);
    for (int i = 1; i <= 4; ++i)
        archive[archive.size() - i] = 0;
    EXPECT_EQ(kivo::unpack::expanded_size(archive), archive.size());
}

TEST(Install, FourThousandNinetySixEntriesAreEnough) {
    TempDir dir;
    TarBuilder tar = game_bundle();
    for (int i = 0; i < 4091; ++i)
        tar.file("Game.app/f" + std::to_string(i), "");
    auto bundle = kivo::unpack::install(gzip(tar.finish()), dir / "installs");
    EXPECT_TRUE(bundle) << bundle.error().display();
}

TEST(TreeChecksum, IsTheDigestOfTheCompactPathMap) {
    TempDir dir;
    fs::create_directories(dir / "A.app/Contents");
    std::ofstream(dir / "A.app/Contents/x") << "hi";
    fs::permissions(dir / "A.app/Contents/x", fs::perms(0644));
    std::ofstream(dir / "A.app/run") << "";
    fs::permissions(dir / "A.app/run", fs::perms(0777));
    const std::string by_hand =
        R"({"A.app":[0,"directory"],"A.app/Contents":[0,"directory"],)"
        R"("A.app/Contents/x":[420,"8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4"],)"
        R"("A.app/run":[511,"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"]})";
    EXPECT_EQ(*kivo::unpack::app_tree_checksum(dir.path()), kivo::digest(by_hand));
}

// The tree checksum as its definition reads: one file after another, each read whole.
std::string sequential_checksum(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).generic_string();
        if (entry.is_directory()) {
            entries[relative] = R"([0,"directory"])";
            continue;
        }
        const auto mode = static_cast<unsigned>(entry.status().permissions()) & 0777;
        entries[relative] = "[" + std::to_string(mode) + ",\"" +
                            kivo::digest(kivo::test::read_bytes(entry.path())) + "\"]";
    }
    std::string text = "{";
    for (const auto& [path, value] : entries)
        text += (text.size() > 1 ? "," : "") + nlohmann::json(path).dump() + ":" + value;
    return kivo::digest(text + "}");
}

TEST(TreeChecksum, HashingFilesInParallelGivesTheSequentialAnswer) {
    const std::function<void(const fs::path&)> trees[] = {
        [](const fs::path& root) { kivo::test::write_text(root / "only", "one file"); },
        [](const fs::path& root) {
            for (int i = 0; i < 600; ++i) {
                const fs::path file = root / ("d" + std::to_string(i % 23)) /
                                      ("e" + std::to_string(i % 5)) / ("f" + std::to_string(i));
                fs::create_directories(file.parent_path());
                kivo::test::write_bytes(file,
                                        kivo::test::noise(static_cast<std::size_t>(i * 7), i));
                fs::permissions(file, fs::perms(i % 3 == 0 ? 0755 : 0640));
            }
            fs::create_directories(root / "empty/dir");
        },
        [](const fs::path& root) {
            for (int i = 0; i < 3; ++i)
                kivo::test::write_bytes(root / ("large" + std::to_string(i)),
                                        kivo::test::noise((6u << 20) + 1 + i, 100 + i));
            kivo::test::write_text(root / "small", "beside them");
        },
    };
    for (const auto& make : trees) {
        TempDir dir;
        make(dir.path());
        const auto parallel = kivo::unpack::app_tree_checksum(dir.path());
        ASSERT_TRUE(parallel) << parallel.error().display();
        EXPECT_EQ(*parallel, sequential_checksum(dir.path()));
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
             kivo::test::write_text(root / "one", "");
             kivo::test::write_text(root / "two", "");
         },
         "Invalid cached app"},
        {"512 MiB of files",
         [](const fs::path& root) {
             fs::resize_file(root / "f0", (256u << 20) - 199);
             fs::resize_file(root / "f1", 256u << 20);
         },
         "ok"},
        {"a byte more than 512 MiB",
         [](const fs::path& root) {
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
        for (int i = 0; i < (counting ? 8189 : 200); ++i)
            kivo::test::write_text(dir / "d" / ("f" + std::to_string(i)), i == 0 ? "" : "x");
        kivo::test::write_text(dir / "last", "x");
        c.make(dir / "d");
        const auto sum = kivo::unpack::app_tree_checksum(dir.path());
        EXPECT_EQ(sum ? std::string("ok") : sum.error().display(), c.outcome);
    }
}

TEST(TreeChecksum, RefusesLinksAndOtherEntries) {
    TempDir dir;
    fs::create_directories(dir / "A.app");
    fs::create_symlink("/etc/passwd", dir / "A.app/link");
    EXPECT_EQ(kivo::unpack::app_tree_checksum(dir.path()).error().display(),
              "Invalid cached app entry");
    TempDir bad_name;
    std::ofstream(bad_name / "caf\xff") << "";
    EXPECT_EQ(kivo::unpack::app_tree_checksum(bad_name.path()).error().display(),
              "Invalid cache path");
}

TEST(OpenInstalled, AnyChangeToTheTreeBlocksTheLaunch) {
    const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
        {"one byte",
         [](const fs::path& b) {
             std::ofstream(b / "Contents/MacOS/game") << "#!/bin/sh\nexit 1\n";
         }},
        {"one mode",
         [](const fs::path& b) { fs::permissions(b / "Contents/MacOS/game", fs::perms(0700)); }},
        {"one more file", [](const fs::path& b) { std::ofstream(b / "Contents/notes") << ""; }},
        {"one file less", [](const fs::path& b) { fs::remove(b / "Contents/Info.plist"); }},
    };
    for (const auto& [name, change] : changes) {
        TempDir dir;
        auto bundle = kivo::unpack::install(gzip(game_bundle().finish()), dir / "installs");
        ASSERT_TRUE(bundle);
        RecordingOpener opener;
        ASSERT_TRUE(kivo::unpack::open_installed(*bundle, opener.get()));
        change(*bundle);
        auto opened = kivo::unpack::open_installed(*bundle, opener.get());
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error().display(), "Invalid or damaged installation; reinstall the game")
            << name;
        EXPECT_EQ(opener.opened, std::vector<fs::path>{*bundle}) << name;
    }
}

TEST(OpenInstalled, OnlyTheBundleOfItsOwnInstallOpens) {
    TempDir dir;
    auto bundle = kivo::unpack::install(gzip(game_bundle().finish()), dir / "installs");
    ASSERT_TRUE(bundle);
    RecordingOpener opener;
    EXPECT_EQ(kivo::unpack::open_installed(bundle->parent_path() / "Other.app", opener.get())
                  .error()
                  .display(),
              "Invalid or damaged installation; reinstall the game");
    EXPECT_EQ(kivo::unpack::open_installed("Game.app", opener.get()).error().display(),
              "Invalid or damaged installation; reinstall the game");
    opener.status = 1;
    EXPECT_EQ(kivo::unpack::open_installed(*bundle, opener.get()).error().display(),
              "macOS could not open this app");
    EXPECT_EQ(opener.opened, std::vector<fs::path>{*bundle});
}

TEST(ValidateArchive, ChecksTheExecutableForEachPlatform) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> tar;
        const char* target;
        std::string failure;
    };
    const Case cases[] = {
        {"mac bundle", game_bundle().finish(), "macos-aarch64", "ok"},
        {"mac without execute bit",
         TarBuilder()
             .directory("Game.app/")
             .file("Game.app/Contents/Info.plist", "<plist/>")
             .file("Game.app/Contents/MacOS/game", "x", 0644)
             .finish(),
         "macos-aarch64", "Missing executable inside Contents/MacOS"},
        {"mac without MacOS folder",
         TarBuilder().file("Game.app/Contents/Info.plist", "<plist/>").finish(), "macos-aarch64",
         "No such file or directory (os error 2)"},
        {"linux one executable",
         TarBuilder().file("game", "x", 0755).file("data.pak", "d").finish(), "linux-x86_64", "ok"},
        {"linux none", TarBuilder().file("game", "x", 0644).finish(), "linux-x86_64",
         "Expected a Linux executable with execute permissions at the package root"},
        {"linux two", TarBuilder().file("a", "x", 0755).file("b", "x", 0700).finish(),
         "linux-x86_64", "Expected one executable at the root of this Linux package"},
        {"refused entry", game_bundle().file("../x", "").finish(), "macos-aarch64",
         "Invalid app archive path"},
    };
    for (const auto& [name, tar, target, failure] : cases) {
        auto valid = kivo::unpack::validate_archive(gzip(tar), target);
        EXPECT_EQ(valid ? "ok" : valid.error().display(), failure) << name;
    }
}

}  // namespace
