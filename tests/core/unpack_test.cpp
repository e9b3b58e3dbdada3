/*
 * Builds tar archives in memory, compresses them and hands them to kivo::unpack, checking what
 * ends up on disk as well as what is refused. The install tests follow an archive from the check
 * of free space through unpacking and the layout rules to the reuse of an identical earlier
 * install. Failures are mostly compared by their displayed text, and refused installs also by what
 * they leave behind. The size estimates and validate_archive are called directly too.
 */
#include "../support/app_archive.hpp"
#include "../support/free_space.hpp"
#include "../support/temp_dir.hpp"
#include "kivo/launch.hpp"
#include "kivo/unpack.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;
using kivo::test::game_bundle;
using kivo::test::gzip;
using kivo::test::TarBuilder;
using kivo::test::TempDir;

// The bundle rules are the core's on every build: these archives install as a macOS build's.
constexpr auto macos = kivo::package::layout_of("macos-aarch64");

// Folders are listed too, so an empty result means an empty directory. A root that does not exist
// makes the iterator throw, so expecting an empty list also proves that the directory is there.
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
    // 15 is the largest window, and the added 16 asks zlib for a gzip header and trailer instead
    // of its own wrapping.
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(1 << 16);
    const std::string zeros(1 << 20, '\0');
    // Compresses one chunk and appends what comes out. A completely filled buffer may mean that
    // deflate holds more, so the loop goes on until room is left over; stopping after one call
    // could lose output.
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
    // 600 MiB takes 600 rounds of the same 1 MiB string. A size that is no multiple of 1 MiB would
    // be overshot.
    for (std::uint64_t fed = 0; fed < size; fed += zeros.size())
        feed(zeros, Z_NO_FLUSH);
    // Empty input with Z_FINISH drains what deflate still holds and writes the gzip trailer.
    feed("", Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// The gzip stream with its CRC-32 spoilt: every byte of the tar reads fine.
std::vector<std::uint8_t> damaged_check_value(std::vector<std::uint8_t> archive) {
    // A gzip stream ends in four bytes of CRC-32 and four of length, so the eighth byte from the
    // end belongs to the CRC. Flipping its bits always changes it and leaves the length right.
    archive[archive.size() - 8] ^= 0xff;
    return archive;
}

TEST(Install, HostileArchivesAreRefusedAndLeaveNothingBehind) {
    // Filled to exactly 4,096 entries, five from game_bundle() and 4,091 here, so that the single
    // file added in the table makes the 4,097th.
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
        // Files are written behind the inflating: a failure to write comes first still.
        {"same path twice, damage after it",
         damaged_check_value(gzip(game_bundle()
                                      .file("Game.app/Contents/MacOS/game", "again")
                                      .file("Game.app/after", std::string(300'000, 'a'))
                                      .finish())),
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
    // None of the install path exists beforehand, so the folders listed below are made by install
    // itself. No folder holds more than one child, which keeps the order of the listing fixed.
    for (const auto& [name, archive, failure] : cases) {
        TempDir dir;
        const fs::path installs = dir / "libraries/x/installs/d";
        auto installed = kivo::unpack::install(archive, installs, nullptr, macos);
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
    auto bundle = kivo::unpack::install(gzip(tar.finish()), dir / "installs", nullptr, macos);
    ASSERT_TRUE(bundle) << bundle.error().display();
    struct stat info {};
    ASSERT_EQ(::stat((*bundle / "Contents/MacOS/game").c_str(), &info), 0);
    // 04777 loses its set-user-ID bit and the write bits of group and others, which leaves 0755.
    // Masking with 07777 rather than 0777 lets a surviving set-user-ID bit show.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST(Install, TheSameBytesTwiceReuseTheFirstInstall) {
    TempDir dir;
    const auto archive = gzip(game_bundle().finish());
    auto first = kivo::unpack::install(archive, dir / "installs", nullptr, macos);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->filename(), "Game.app");
    // Two steps up from Game.app, past the app folder, is the folder that belongs to this one
    // install.
    EXPECT_TRUE(
        first->parent_path().parent_path().filename().string().starts_with("ready-kivo-stage-"));
    auto second = kivo::unpack::install(archive, dir / "installs", nullptr, macos);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    // The one entry more is the ready folder itself. A second copy or a staging folder left behind
    // would make the listing longer.
    EXPECT_EQ(everything_under(dir / "installs").size(),
              everything_under(first->parent_path().parent_path()).size() + 1);

    // A damaged earlier install is not reused.
    std::ofstream(*first / "Contents/extra") << "x";
    // The extra file changes the tree, so the same archive has to land in a new folder rather than
    // hand back the altered one.
    auto third = kivo::unpack::install(archive, dir / "installs", nullptr, macos);
    ASSERT_TRUE(third);
    EXPECT_NE(*third, *first);
}

// Files of every shape: nested and empty ones, one over many write buffers, modes masked.
TEST(Install, TheRecordedChecksumIsTheTreeReadBack) {
    TempDir dir;
    std::string large(1'300'007, '\0');
    // Scatters the bytes so that buffers dropped or written out of order would show in the
    // checksum, where a file of one repeated byte could hide a swap. Byte 1, for example, is
    // 2654435761 >> 13 = 324027, whose low eight bits are 0xBB.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 2654435761u) >> 13);
    TarBuilder tar = game_bundle();
    // The "./" and the doubled slash have to be resolved before the checksum is taken, since
    // reading back sees only the names on disk.
    tar.file("./Game.app/Contents/Resources/deep/er/large.bin", large, 0600)
        .file("Game.app//Contents/empty", "", 04777)
        .directory("Game.app/Contents/Nothing/")
        .file("Game.app/Contents/Resources/small", "abc", 0640);
    auto bundle = kivo::unpack::install(gzip(tar.finish()), dir / "installs", nullptr, macos);
    ASSERT_TRUE(bundle) << bundle.error().display();
    const fs::path ready = bundle->parent_path().parent_path();
    std::ifstream in(ready / "checksum");
    const std::string recorded((std::istreambuf_iterator<char>(in)), {});
    // Computed afresh from the files on disk. The two are compared as whole strings, so a line
    // break at the end of just one would fail.
    auto read_back = kivo::launch::app_tree_checksum(ready / "app");
    ASSERT_TRUE(read_back) << read_back.error().display();
    EXPECT_EQ(recorded, *read_back);
}

// A write that fails halfway through a file (the file size limit, here) stops the inflating and
// is the answer, though the archive is damaged further on; nothing is left behind. In a child,
// for its limit.
TEST(Install, AWriteFailingMidFileIsTheAnswer) {
    TempDir dir;
    // The 1 MiB file passes the 300,000 byte limit set below well before its end, and the spoilt
    // CRC lies after it, so two failures compete and the write has to win.
    const auto archive =
        damaged_check_value(gzip(game_bundle()
                                     .file("Game.app/big", std::string(1 << 20, 'b'))
                                     .file("Game.app/z", "z")
                                     .finish()));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The limit covers a whole process and, with its hard value lowered too, an ordinary process
    // cannot raise it again; the fork confines it to the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // SIGXFSZ would by default kill the process at the first write past the limit. Ignored, it
        // lets the write fail with EFBIG, the error 27 expected below.
        const rlimit limit{300'000, 300'000};
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child sends its answer through the pipe, as its assertions would not reach the
        // parent. It leaves by _exit, which runs no destructors, so the temporary directory stays
        // for the parent to inspect.
        const std::string said =
            display(kivo::unpack::install(archive, dir / "installs", nullptr, macos));
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    // The parent has to close its own copy of the write end first; while any copy is open, read
    // would wait instead of returning 0 at the end.
    std::string said;
    char chunk[256];
    for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(said, "File too large (os error 27)");
    EXPECT_TRUE(everything_under(dir / "installs").empty());
}

TEST(Install, AnArchiveThatDoesNotFitOnTheDiskIsRefusedBeforeAnythingIsCreated) {
    TempDir dir;
    // What the archive expands to comes from its gzip trailer: 412 MiB here.
    auto archive = gzip(game_bundle().finish());
    // 412 MiB is 0x19C00000, which the loop stores lowest byte first, as gzip does: 00 00 C0 19.
    // The compressed data is untouched, so only the length is false.
    const std::uint32_t claimed = 412u << 20;
    for (int i = 0; i < 4; ++i)
        archive[archive.size() - 4 + i] = static_cast<std::uint8_t>(claimed >> (8 * i));
    EXPECT_EQ(kivo::unpack::expanded_size(archive), claimed);
    {
        // 100,977,459 / 1,048,576 is 96.2996, so the message reads 96.3 only if it rounds rather
        // than cuts off.
        const kivo::test::FreeSpace free(100'977'459);  // 96.3 MiB
        const auto refused = kivo::unpack::install(archive, dir / "installs", nullptr, macos);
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
    EXPECT_EQ(kivo::unpack::expanded_size(archive), kivo::launch::max_app_bytes);
    for (int i = 1; i <= 4; ++i)
        archive[archive.size() - i] = 0;
    EXPECT_EQ(kivo::unpack::expanded_size(archive), archive.size());
}

TEST(Install, TheTreeIsCountedInWholeBlocksWithEveryFolderOnce) {
    // Builds a new tar on each call, since the variants below add entries of their own. Contents
    // is implied by three files and named at the end, yet has to count once.
    const auto game = [] {
        TarBuilder tar;
        tar.directory("Game.app/")
            .file("Game.app/Contents/Info.plist", "<plist/>")  // "Contents" is made, not named
            .file("Game.app/Contents/empty", "")
            .file("./Game.app/Contents/big", std::string(4097, 'b'))
            .directory("Game.app/Contents/");
        return tar;
    };
    const auto archive = gzip(game().finish());
    // Files of 1, 0 and 2 blocks; two folders; the staging and "app" folders and the checksum.
    EXPECT_EQ(kivo::unpack::tree_bytes(archive, 4096), (3 + 2 + 3) * 4096u);
    // With 512 byte blocks the 8 bytes of Info.plist take one, the empty file none and the 4,097
    // bytes nine, as eight hold only 4,096. Folders and extras bring it to 15 blocks, 7,680 bytes.
    EXPECT_EQ(kivo::unpack::tree_bytes(archive, 512), (1 + 9 + 2 + 3) * 512u);
    // Past an entry unpacking refuses nothing is counted.
    auto linked = game();
    linked.entry({.name = "Game.app/link", .type = '2', .link = "x"})
        .file("Game.app/after", std::string(1 << 20, 'a'));
    EXPECT_EQ(kivo::unpack::tree_bytes(gzip(linked.finish()), 4096), (3 + 2 + 3) * 4096u);
    // Without the link before it the same file is counted in full: 1,048,576 / 4,096 = 256 blocks,
    // 264 in all instead of 8.
    auto longer = game();
    longer.file("Game.app/after", std::string(1 << 20, 'a'));
    EXPECT_EQ(kivo::unpack::tree_bytes(gzip(longer.finish()), 4096), (3 + 256 + 2 + 3) * 4096u);
}

// Two gzip members, the last holding only the tar's end: its trailer says 1 KiB, so the tree
// passes the first check unread; unpacking counts it and stops before it outgrows the room.
TEST(Install, ATreeLargerThanItsTrailerSaysStopsBeforeItOutgrowsTheRoom) {
    TempDir dir;
    auto tar = game_bundle();
    for (int i = 0; i < 3000; ++i)
        tar.file("Game.app/Contents/Resources/" + std::to_string(i), "x");
    auto archive = gzip(without_end(tar));
    // A tar ends in two 512 byte blocks of zeros. As a member of their own they make the last
    // trailer say 1,024, which hides the 3,000 files before it.
    const auto end = gzip(std::vector<std::uint8_t>(1024, 0));
    archive.insert(archive.end(), end.begin(), end.end());
    // The estimate is the larger of the trailer's 1,024 and the archive's own size, and so fits
    // easily in the 4 MiB granted next.
    ASSERT_LT(kivo::unpack::expanded_size(archive), 1u << 20);

    const kivo::test::FreeSpace free(4 << 20);
    const auto refused = kivo::unpack::install(archive, dir / "installs");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code(), ENOSPC);
    // The whole tree's figure: 3,000 blocks at least.
    EXPECT_TRUE(
        std::regex_match(refused.error().display(),
                         std::regex(R"(Not enough disk space: needs \d+\.\d MiB, 4\.0 MiB free)")))
        << refused.error().display();
    // 29 is the length of "Not enough disk space: needs ", so stod starts at the figure. The floor
    // is 3,000 * 512 / 1,048,576, about 1.46 MiB; larger blocks only raise the need.
    EXPECT_GE(std::stod(refused.error().display().substr(29)), 3000.0 * 512 / 1048576);
    // By now the directory exists, unlike after the early refusal, so the listing proves that the
    // files already unpacked were taken away again.
    EXPECT_TRUE(everything_under(dir / "installs").empty());
}

TEST(Install, FourThousandNinetySixEntriesAreEnough) {
    TempDir dir;
    TarBuilder tar = game_bundle();
    // With the five entries of game_bundle() these make 4,096, the most that is accepted.
    for (int i = 0; i < 4091; ++i)
        tar.file("Game.app/f" + std::to_string(i), "");
    auto bundle = kivo::unpack::install(gzip(tar.finish()), dir / "installs", nullptr, macos);
    EXPECT_TRUE(bundle) << bundle.error().display();
}

TEST(Install, ALinuxPackageNeedsExactlyOneRootExecutableAndIsKeptByItsRoot) {
    // Only files directly at the root count as executables: neither the folder game/ nor game/run
    // inside it does. The owner's execute bit alone is enough, as the tool with mode 0700 shows.
    const struct {
        const char* name;
        TarBuilder tar;
        std::string outcome;
    } cases[] = {
        {"one executable, files beside it", kivo::test::game_package(), "ok"},
        {"a bundle", game_bundle(),
         "Expected a Linux executable with execute permissions at the package root"},
        {"nothing", TarBuilder(),
         "Expected a Linux executable with execute permissions at the package root"},
        {"an executable folder only", TarBuilder().directory("game/").file("game/run", "x", 0755),
         "Expected a Linux executable with execute permissions at the package root"},
        {"no execute bit", TarBuilder().file("game", "x", 0644),
         "Expected a Linux executable with execute permissions at the package root"},
        {"two executables", kivo::test::game_package().file("tool", "x", 0700),
         "Expected one executable at the root of this Linux package"},
        {"a link at the root",
         kivo::test::game_package().entry(
             {.name = "start", .type = '2', .mode = 0777, .link = "game"}),
         "App archive contains an unsupported entry type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TarBuilder tar = c.tar;
        const auto installed = kivo::unpack::install(gzip(tar.finish()), dir / "installs", nullptr,
                                                     kivo::package::Layout::linux_executable);
        EXPECT_EQ(display(installed), c.outcome);
        if (!installed) {
            EXPECT_TRUE(everything_under(dir / "installs").empty());
            continue;
        }
        // The package's root is what the library keeps, and the same bytes again reuse it.
        EXPECT_EQ(installed->filename(), "app");
        // The app folder itself is returned here, one level above what a bundle install gives, so
        // the ready folder is a single step up.
        EXPECT_TRUE(installed->parent_path().filename().string().starts_with("ready-kivo-stage-"));
        EXPECT_TRUE(fs::exists(*installed / "game"));
        EXPECT_EQ(display(kivo::unpack::install(gzip(tar.finish()), dir / "installs", nullptr,
                                                kivo::package::Layout::linux_executable)),
                  "ok");
        // Success alone would not show reuse; the equal path does, as a fresh install would get
        // another folder.
        EXPECT_EQ(*kivo::unpack::install(gzip(tar.finish()), dir / "installs", nullptr,
                                         kivo::package::Layout::linux_executable),
                  *installed);
    }
}

TEST(ValidateArchive, ChecksTheExecutableForEachPlatform) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> tar;
        const char* target;
        std::string failure;
    };
    // The rows hold plain tars, compressed in the loop. A missing MacOS folder surfaces as the
    // bare system error, whereas one without an executable gets a message of its own.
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
