/*
 * Tests release publishing from the local checks outward to the network. Early tests build web
 * folders and tar.gz packages in temporary directories and compare exact error texts for file,
 * metadata, package and version checks. Manifest tests then pass an in-memory upload callback to
 * the manifest builder, so blob digests and JSON text can be checked without a server. Upload
 * tests talk to a local server that answers with a scripted list of statuses and records what it
 * received. The last group runs whole publications against one development registry shared by its
 * suite, so what one test publishes there is still present for the next.
 */
#include "../support/app_archive.hpp"
#include "../support/files.hpp"
#include "../support/seeded_registry.hpp"
#include "../support/tar_builder.hpp"
#include "../support/temp_dir.hpp"
#include "../support/upload_server.hpp"
#include "kivo/digest.hpp"
#include "kivo/http.hpp"
#include "kivo/publish.hpp"
#include "kivo/signing.hpp"
#include "kivo/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace publish = kivo::publish;
using kivo::test::TempDir;
using kivo::test::write_text;
using nlohmann::json;

// Typed as 64 bits so that products such as 64 * MiB + 1 (67108865) have the same type as the file
// sizes they are compared with.
constexpr std::uint64_t MiB = 1 << 20;

// Turns a result of whatever value type into one string, so a table can hold accepted and refused
// cases side by side. It needs an error that has display() itself; the error of check_package
// wraps another one, which is why that test unpacks it by hand.
std::string message_of(const auto& result) {
    return result ? std::string("(success)") : result.error().display();
}

// A file of `size` bytes that takes no room on disk.
void sparse_file(const fs::path& path, std::uint64_t size) {
    // The file has to exist before resize_file can grow it, so an empty one is written first. The
    // grown part reads back as zeros.
    fs::create_directories(path.parent_path());
    write_text(path, "");
    fs::resize_file(path, size);
}

// An upload that stores nothing and says what it was given: the dry run of a publication.
struct Recorder {
    // Digests in the order of the calls. A blob handed over twice appears twice, because nothing
    // is filtered here.
    std::vector<std::string> digests;
    // The returned callable holds a pointer to this Recorder, so the Recorder must outlive it. It
    // succeeds on each call and reports the digest it computed from the bytes themselves, which
    // lets a manifest be built as if the upload had happened.
    kivo::incremental::Upload upload() {
        return
            [this](
                std::span<const std::uint8_t> bytes) -> kivo::Result<kivo::incremental::Uploaded> {
                digests.push_back(kivo::digest(bytes));
                return kivo::incremental::Uploaded{digests.back(), bytes.size()};
            };
    }
};

TEST(WebFiles, ListsEveryFileByItsSlashSeparatedPathInByteOrder) {
    TempDir dir;
    write_text(dir / "web/index.html", "<p>");
    write_text(dir / "web/b/Z.js", "z");
    write_text(dir / "web/b/a.js", "a");
    // A folder with nothing in it must leave no trace in the list: three paths are expected below,
    // and none of them mentions it.
    fs::create_directories(dir / "web/empty");
    const auto files = publish::web_files(dir / "web");
    ASSERT_TRUE(files) << files.error().display();
    std::vector<std::string> paths;
    for (const auto& [relative, absolute] : *files) {
        paths.push_back(relative);
        // The second half of each pair is the path to open on disk, while the first is the name
        // the release will use.
        EXPECT_EQ(absolute, dir / "web" / relative);
    }
    // Byte order puts "Z" (0x5A) before "a" (0x61), where an order that ignores case would swap
    // the first two. Digests, manifests and progress counts in later tests rely on this same
    // order.
    EXPECT_EQ(paths, (std::vector<std::string>{"b/Z.js", "b/a.js", "index.html"}));
}

TEST(WebFiles, RefusesWhatABuildMayNotHoldWithItsMessage) {
    // 513 bytes in components short enough for the file system.
    const fs::path long_path =
        fs::path(std::string(200, 'a')) / std::string(200, 'b') / std::string(111, 'c');
    // The make callback receives the web root and adds what should be refused; the message must
    // match in full, including how odd bytes are shown.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no root index", [](const fs::path& web) { write_text(web / "sub/index.html", "x"); },
         "Web builds require a root index.html"},
        {"a hidden file deep down", [](const fs::path& web) { write_text(web / "a/b/.env", "x"); },
         "Invalid web asset path: a/b/.env"},
        {"a hidden folder", [](const fs::path& web) { write_text(web / ".git/config", "x"); },
         "Invalid web asset path: .git"},
        {"a backslash", [](const fs::path& web) { write_text(web / "a\\b.js", "x"); },
         "Invalid web asset path: a\\b.js"},
        {"a control character", [](const fs::path& web) { write_text(web / "a\x1b[2Jb.js", "x"); },
         "Invalid web asset path: a\\u{1b}[2Jb.js"},
        {"a C1 control character",
         [](const fs::path& web) {
             // The literal is split because a hex escape takes as many hex digits as follow it: in
             // one piece, "\x85b" would swallow the "b". The bytes C2 85 are the UTF-8 form of
             // U+0085.
             write_text(web / "a\xc2\x85"
                              "b.js",
                        "x");
         },
         "Invalid web asset path: a\\u{85}b.js"},
        {"a path over 512 bytes", [&](const fs::path& web) { write_text(web / long_path, "x"); },
         "Invalid web asset path: " + long_path.string()},
        {"a name that is not UTF-8", [](const fs::path& web) { write_text(web / "\xff.js", "x"); },
         "Expected UTF-8 web paths"},
        {"a symbolic link to a file",
         [](const fs::path& web) { fs::create_symlink(web / "index.html", web / "link.html"); },
         "Web builds must contain only regular files and directories: link.html"},
        {"a named pipe", [](const fs::path& web) { ::mkfifo((web / "pipe").c_str(), 0600); },
         "Web builds must contain only regular files and directories: pipe"},
        {"a file over 64 MiB",
         [](const fs::path& web) { sparse_file(web / "big.bin", 64 * MiB + 1); },
         "Web build exceeds the 64 MiB/file limit: big.bin has 67108865 bytes"},
        // Folders are walked after the files beside them, so the file in "sub" is the one
        // that crosses the limit.
        {"files over 128 MiB together",
         [](const fs::path& web) {
             // Neither file breaks the 64 MiB limit for a single file. Together with the 3 bytes
             // of index.html they make 2 * 67108864 + 3 = 134217731, which is 3 over the limit for
             // a build.
             sparse_file(web / "a.bin", 64 * MiB);
             sparse_file(web / "sub/b.bin", 64 * MiB);
         },
         "Web build exceeds the 128 MiB/build limit: with sub/b.bin it has 134217731 bytes"},
        {"1,025 files",
         [](const fs::path& web) {
             // index.html and f0 to f1022 make 1,024 files, exactly the limit, so the file in
             // "sub" that is visited after them is number 1,025.
             for (int i = 0; i < 1023; ++i)
                 write_text(web / ("f" + std::to_string(i)), "");
             write_text(web / "sub/last.js", "");
         },
         "Web build exceeds the 1024-file limit: sub/last.js is file 1025"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Without a root index.html a case would fail for that reason instead of its own, so it is
        // added except where its absence is the point. The exception is found by its text: if that
        // label is changed in the table, it must be changed here too.
        if (std::string(c.what) != "no root index")
            write_text(dir / "web/index.html", "<p>");
        c.make(dir / "web");
        const auto files = publish::web_files(dir / "web");
        EXPECT_EQ(message_of(files), c.message) << c.what;
    }
}

// The counterpart of the refusals above: file count, total size, single file size and path length
// all sit exactly on their limits in one build, so a comparison that is off by one fails here.
TEST(WebFiles, AcceptsExactlyTheLimits) {
    TempDir dir;
    write_text(dir / "web/index.html", "<p>");
    for (int i = 0; i < 1023; ++i)
        write_text(dir / ("web/f" + std::to_string(i)), "");
    // 128 MiB together, one of them 64 MiB.
    sparse_file(dir / "web/f0", 64 * MiB);
    // Three bytes fewer make room for the "<p>" in index.html: 3 + 64 MiB + (64 MiB - 3) is 128
    // MiB exactly.
    sparse_file(dir / "web/f1", 64 * MiB - 3);
    // 512 bytes of path exactly, as the 1,024th file.
    fs::remove(dir / "web/f2");
    // 200 + 1 + 200 + 1 + 110 = 512 bytes, counting the two slashes. It takes the place of the
    // removed f2, so the count stays at 1,024.
    write_text(dir / "web" / std::string(200, 'a') / std::string(200, 'b') / std::string(110, 'c'),
               "");
    const auto files = publish::web_files(dir / "web");
    ASSERT_TRUE(files) << files.error().display();
    EXPECT_EQ(files->size(), 1024u);
    // A folder that does not exist gives the system's error, not the complaint about a missing
    // root index.html.
    EXPECT_EQ(message_of(publish::web_files(dir / "missing")),
              "No such file or directory (os error 2)");
}

// The checks need no project or version: the options here leave both unset and metadata() still
// succeeds when the text fields are valid.
TEST(Metadata, ChecksEachFieldInOrderAndCountsCharactersNotBytes) {
    struct Case {
        publish::Publish options;
        std::string message;
    };
    // Builds fresh options with just the fields the callback sets, so a case cannot inherit a
    // value from the one before it.
    auto with = [](auto set) {
        publish::Publish options;
        set(options);
        return options;
    };
    // "é" takes two bytes in UTF-8, so this is 100 characters in 200 bytes. It passes as a title,
    // and one more character fails, which shows that the limit counts characters.
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += "é";
    // Text made of spaces alone counts as empty, including the ideographic space U+3000. Lengths
    // are one past the limit where they are too long: the cover is 10 + 2039 = 2049 characters.
    // Positions in the messages start at 1 and count characters too, so the bell after "é" is at
    // character 2 although it is the third byte.
    const std::vector<Case> cases = {
        {with([&](auto& o) { o.title = hundred; }), "(success)"},
        {with([&](auto& o) { o.title = hundred + "x"; }),
         "The title must contain 1 to 100 characters"},
        {with([](auto& o) { o.title = "   "; }), "The title must contain 1 to 100 characters"},
        {with([](auto& o) { o.title = "\u3000"; }), "The title must contain 1 to 100 characters"},
        {with([](auto& o) { o.title = ""; }), "The title must contain 1 to 100 characters"},
        {with([](auto& o) { o.description = std::string(1001, 'd'); }),
         "The description must contain 1 to 1000 characters"},
        {with([](auto& o) { o.controls = std::string(501, 'c'); }),
         "The controls must contain 1 to 500 characters"},
        {with([](auto& o) { o.cover = "https://x/" + std::string(2039, 'c'); }),
         "The cover must contain 1 to 2048 characters"},
        {with([](auto& o) {
             // Both fields are invalid, and the title is the one reported, which fixes the order
             // of the checks.
             o.title = std::string(101, 't');
             o.controls = "";
         }),
         "The title must contain 1 to 100 characters"},
        {with([](auto& o) { o.cover = "https://cdn.example/cover.png"; }), "(success)"},
        {with([](auto& o) { o.cover = "http://cdn.example/cover.png"; }),
         "Cover requires an HTTPS URL without credentials"},
        {with([](auto& o) { o.cover = "https://me@cdn.example/cover.png"; }),
         "Cover requires an HTTPS URL without credentials"},
        {with([](auto& o) { o.cover = "https://:secret@cdn.example/cover.png"; }),
         "Cover requires an HTTPS URL without credentials"},
        {with([](auto& o) { o.cover = "not a url"; }), "Invalid cover URL"},
        // What players read must say what it holds: no terminal escapes, hidden returns or
        // text that runs backwards. Line breaks and tabs suit the longer texts only.
        {with([](auto& o) { o.title = "Game\x1b[31m"; }),
         "The title must not contain control characters (U+001B at character 5)"},
        {with([](auto& o) { o.title = "\u00e9\x07"; }),
         "The title must not contain control characters (U+0007 at character 2)"},
        {with([](auto& o) { o.title = "a\rb"; }),
         "The title must not contain control characters (U+000D at character 2)"},
        {with([](auto& o) { o.title = "ab\b"; }),
         "The title must not contain control characters (U+0008 at character 3)"},
        {with([](auto& o) { o.title = "a\x7f"; }),
         "The title must not contain control characters (U+007F at character 2)"},
        {with([](auto& o) {
             // Split for the same reason as in the web path case: "2" is a hex digit and would be
             // read as part of the escape. C2 9B is U+009B in UTF-8.
             o.title = "a\xc2\x9b"
                       "2J";
         }),
         "The title must not contain control characters (U+009B at character 2)"},
        {with([](auto& o) { o.title = "Two\nlines"; }),
         "The title must not contain control characters (U+000A at character 4)"},
        {with([](auto& o) { o.title = "a\tb"; }),
         "The title must not contain control characters (U+0009 at character 2)"},
        {with([](auto& o) { o.title = "\u200fRight to left mark"; }), "(success)"},
        {with([](auto& o) { o.description = "One line\nand\ta tab"; }), "(success)"},
        {with([](auto& o) { o.description = "Windows\r\nline"; }),
         "The description must not contain control characters (U+000D at character 8)"},
        {with([](auto& o) { o.description = "abc\u202eexe.txt"; }),
         "The description must not contain bidirectional overrides (U+202E at character 4)"},
        {with([](auto& o) { o.controls = "\u2066WASD\u2069"; }),
         "The controls must not contain bidirectional overrides (U+2066 at character 1)"},
    };
    // The title and cover are printed on failure to tell the cases apart, since the table has no
    // labels; a case that sets another field prints nothing there.
    for (const auto& c : cases)
        EXPECT_EQ(message_of(c.options.metadata()), c.message)
            << c.options.title.value_or("") << c.options.cover.value_or("");

    // Fields that were not set are absent from the result rather than present and empty, and a
    // valid title keeps its surrounding spaces even though blanks alone are refused.
    publish::Publish options;
    options.title = " Kestrel ";
    options.cover = "https://cdn.example/c.png";
    EXPECT_EQ(options.metadata().value(),
              (publish::Metadata{{"cover", "https://cdn.example/c.png"}, {"title", " Kestrel "}}));
}

// Pairs of faults in one case fix the order. An unknown platform with a missing file reports the
// platform, so the key is checked before the disk is touched. The context stays empty except for
// an archive that was read and then failed validation.
TEST(CheckPackage, RefusesInOrderAndNamesOnlyAnArchiveThatDoesNotValidate) {
    const TempDir dir;
    const auto linux_game =
        kivo::test::gzip(kivo::test::TarBuilder().file("game", "x", 0755).finish());
    // Differs from the package above just in its mode bits: 0644 has no execute permission, which
    // is what validation must notice.
    const auto no_executable =
        kivo::test::gzip(kivo::test::TarBuilder().file("game", "x", 0644).finish());
    kivo::test::write_bytes(dir / "game.tar.gz", linux_game);
    kivo::test::write_bytes(dir / "plain.tar.gz", no_executable);
    {
        // The temporary stream is closed at the end of this statement, so the file exists and is
        // no longer open when the next line stretches it to one byte over the package limit.
        std::ofstream(dir / "huge.tar.gz") << "";
        fs::resize_file(dir / "huge.tar.gz", kivo::limits::package_bytes + 1);
    }
    using enum publish::SizeOnDisk;
    // The size value selects the wording for the same oversized file: measured_first names the
    // archive in the message, read_only gives the general limit for uploaded files.
    const struct {
        const char* key;
        const char* file;
        publish::SizeOnDisk size;
        std::string error, context;
    } cases[] = {
        {"linux-x86_64", "game.tar.gz", measured_first, "", ""},
        {"linux-riscv", "missing.tar.gz", measured_first,
         "Unsupported platform linux-riscv; the platform keys are macos-aarch64, macos-x86_64, "
         "linux-aarch64, linux-x86_64",
         ""},
        {"linux-x86_64", "missing.tar.gz", measured_first, "No such file or directory (os error 2)",
         ""},
        {"linux-x86_64", "huge.tar.gz", measured_first, "Archive exceeds 64 MiB: out/huge.tar.gz",
         ""},
        {"linux-x86_64", "huge.tar.gz", read_only, "Each uploaded file must be at most 64 MiB", ""},
        {"linux-x86_64", "plain.tar.gz", read_only,
         "Expected a Linux executable with execute permissions at the package root",
         "Invalid archive out/plain.tar.gz"},
    };
    for (const auto& c : cases) {
        // The third argument is the name to show, and it deliberately differs from the real path
        // in the temporary directory, so the expected texts prove that messages use the shown
        // name.
        const auto checked =
            publish::check_package(c.key, dir / c.file, std::string("out/") + c.file, c.size);
        EXPECT_EQ(checked ? "" : checked.error().error.display(), c.error)
            << c.key << " " << c.file;
        // The context is kept apart from the error, so a caller can put the archive's name in
        // front of it.
        EXPECT_EQ(checked ? "" : checked.error().context, c.context) << c.key << " " << c.file;
    }
}

TEST(CheckRelease, WantsAProjectAndAnExactVersion) {
    EXPECT_EQ(message_of(publish::check_release("a/b", "1.0.0")), "(success)");
    // Channel words are no substitute for a version, since a publication has to name one exact
    // release. The two words are refused with different messages.
    EXPECT_EQ(message_of(publish::check_release("a/b", "stable")), "Enter a numeric version");
    EXPECT_EQ(message_of(publish::check_release("a/b", "latest")), "Expected a release version");
    EXPECT_EQ(message_of(publish::check_release("ab", "1.0.0")), "Expected namespace/project");
}

// Each case must fail without a single call to the upload. The native paths used here do not
// exist, so a check that opened the files first would give a different error.
TEST(ReleaseManifest, RefusesOptionsThatCannotPublishBeforeReadingAnything) {
    TempDir dir;
    auto options = [] {
        publish::Publish o;
        o.project = "ns/game";
        o.version = "1.0.0";
        return o;
    };
    struct Case {
        publish::Publish options;
        std::string message;
    };
    std::vector<Case> cases;
    // A project and a version alone are not enough; there has to be something to publish.
    cases.push_back(
        {options(), "Supply a native file, a platform package, a web folder or a web URL"});
    auto twice = options();
    // The two entries differ in path but share a platform key, and the key alone makes them
    // duplicates.
    twice.native_target = {{"linux-x86_64", dir / "a"}, {"linux-x86_64", dir / "b"}};
    cases.push_back({twice, "Each platform may have only one native package"});
    auto titled = twice;
    // Kept together with the duplicate platform on purpose: the title is reported, so metadata is
    // checked before the native targets.
    titled.title = "";
    cases.push_back({titled, "The title must contain 1 to 100 characters"});
    for (const auto& [url, message] : std::vector<std::pair<std::string, std::string>>{
             {"http://games.example/", "Web build URL requires HTTPS without credentials"},
             {"https://u:p@games.example/", "Web build URL requires HTTPS without credentials"},
             {"::", "Invalid web build URL"}}) {
        auto web = options();
        web.web_url = url;
        cases.push_back({web, message});
    }
    for (const auto& c : cases) {
        Recorder recorder;
        EXPECT_EQ(message_of(publish::release_manifest(c.options, recorder.upload())), c.message);
        EXPECT_TRUE(recorder.digests.empty());
    }
}

// The whole manifest is compared as text, because a comparison of parsed JSON would not notice a
// change in key order.
TEST(ReleaseManifest, HasItsKeysInDeclaredOrderAndTheWebUrlNormalised) {
    TempDir dir;
    kivo::test::write_bytes(dir / "game.tar.gz",
                            kivo::test::gzip(kivo::test::game_bundle().finish()));
    publish::Publish options;
    options.project = "ns/game";
    options.version = "1.0.0";
    options.private_ = true;
    // One archive serves both as the platform-free file and as the macOS package, so the same
    // digest and size must appear in both places.
    options.file = dir / "game.tar.gz";
    options.native_target = {{"macos-aarch64", dir / "game.tar.gz"}};
    options.title = "Game";
    // The scheme and host must come out in lower case, and the empty path must become "/".
    options.web_url = "HTTPS://Games.Example";
    // A key without a delegation signs nothing.
    options.signing_key = dir / "missing.der";
    Recorder recorder;
    const auto manifest = publish::release_manifest(options, recorder.upload());
    ASSERT_TRUE(manifest) << manifest.error().display();
    const auto digest = kivo::digest(kivo::test::read_bytes(dir / "game.tar.gz"));
    const auto size = fs::file_size(dir / "game.tar.gz");
    const std::string blob =
        "{\"digest\":\"" + digest + "\",\"size\":" + std::to_string(size) + "}";
    EXPECT_EQ(*manifest, "{\"visibility\":\"private\",\"native\":" + blob +
                             ",\"native_targets\":{\"macos-aarch64\":" + blob +
                             "},\"metadata\":{\"title\":\"Game\"},\"web\":{\"url\":"
                             "\"https://games.example/\"}}");
}

// Past what a plan keeps in memory, blobs wait in its temporary file: a whole web file, and a
// cut archive whose data parts are sent from within it. Each must reach the upload as the
// bytes the manifest names.
TEST(ReleaseManifest, BlobsPastWhatAPlanKeepsInMemoryAreSentAsPlanned) {
    TempDir dir;
    // Sized to sit 1 MiB under what a plan keeps. In byte order "big" comes first, then the 8
    // bytes of index.html, then the 2 MiB of "late", which carry the total past the limit.
    kivo::test::write_bytes(dir / "web/big", std::vector<std::uint8_t>(publish::kept_bytes - MiB));
    kivo::test::write_text(dir / "web/index.html", "<canvas>");
    kivo::test::write_bytes(dir / "web/late", kivo::test::noise(2 * MiB, 1));
    kivo::test::TarBuilder tar;
    for (int i = 0; i < 3; ++i) {
        const auto bytes = kivo::test::noise(MiB, 10 + static_cast<std::uint64_t>(i));
        tar.file("asset" + std::to_string(i),
                 {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    }
    kivo::test::write_bytes(dir / "game.tar.gz", kivo::test::gzip(tar.finish()));
    publish::Publish options;
    options.project = "ns/game";
    options.version = "1.0.0";
    options.web_dir = dir / "web";
    options.file = dir / "game.tar.gz";
    options.incremental = true;

    // The digest each blob was announced under, and the digest of the bytes that really arrived.
    // Comparing the two lists catches a blob read back from the wrong place in the temporary file.
    std::vector<std::string> named, sent;
    const auto record = [&](std::span<const std::uint8_t> bytes,
                            std::string digest) -> kivo::Result<kivo::incremental::Uploaded> {
        named.push_back(digest);
        sent.push_back(kivo::digest(bytes));
        return kivo::incremental::Uploaded{digest, bytes.size()};
    };
    // The upload is built from two callables. The first gets bytes alone and has to hash them; the
    // second also gets a digest the caller already knows. Only a call through the second can make
    // the two lists differ.
    const auto manifest = publish::release_manifest(
        options,
        kivo::incremental::Upload(
            [&](std::span<const std::uint8_t> bytes) { return record(bytes, kivo::digest(bytes)); },
            record));
    ASSERT_TRUE(manifest) << manifest.error().display();
    // Three web files, three data parts and the archive.
    EXPECT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent, named);
    const auto document = json::parse(*manifest);
    EXPECT_EQ(document["web"]["files"]["late"]["digest"],
              kivo::digest(kivo::test::noise(2 * MiB, 1)));
    // The archive goes up last, after its data parts, so its digest is the final entry.
    EXPECT_EQ(document["native"]["digest"], sent.back());
}

// The size at which the limit is passed is not written down here; the test finds it by adding
// platforms until the manifest is refused, then checks that the refusal came neither early nor
// late.
TEST(ReleaseManifest, AManifestOverOneMebibyteIsRefusedBeforeItIsSent) {
    TempDir dir;
    // 1,500 small files: a part list of a few hundred KiB per package, under its own limit.
    kivo::test::TarBuilder tar;
    for (int i = 0; i < 1500; ++i)
        tar.file("f" + std::to_string(i), std::to_string(i));
    kivo::test::write_bytes(dir / "many.tar.gz", kivo::test::gzip(tar.finish()));
    publish::Publish options;
    options.project = "ns/game";
    options.version = "1.0.0";
    options.incremental = true;
    // The same package under more and more platforms, until the manifest passes 1 MiB.
    std::size_t last = 0;
    // Starts as a successful empty string so that the loop runs at least once.
    kivo::Result<std::string> manifest = std::string();
    while (manifest) {
        // Remembers the size of the manifest accepted in the round before, so after the loop it
        // holds the largest one that passed.
        last = manifest->size();
        // Keys such as "k0" and "k1" are no real platforms. The manifest builder takes them here;
        // the list of supported keys belongs to check_package.
        options.native_target.emplace_back("k" + std::to_string(options.native_target.size()),
                                           dir / "many.tar.gz");
        Recorder recorder;
        manifest = publish::release_manifest(options, recorder.upload());
    }
    EXPECT_EQ(manifest.error().display(), "Release manifest exceeds 1 MiB");
    EXPECT_GE(options.native_target.size(), 3u);
    EXPECT_LE(last, kivo::limits::manifest_bytes);
    // At refusal there are n targets, and the last accepted manifest held n - 1. Scaling it by n /
    // (n - 1) estimates the refused one, which must be over the limit. With 900 KiB for three
    // targets, for example, the fourth would bring it to 1,200 KiB.
    EXPECT_GT(last * options.native_target.size() / (options.native_target.size() - 1),
              kivo::limits::manifest_bytes);
}

// --- Uploads ------------------------------------------------------------------------------

TEST(UploadBlob, SendsEachDigestOncePerPublicationAndCountsWhatItSent) {
    kivo::test::UploadServer server;
    std::vector<std::uint64_t> events;
    kivo::http::Agent agent;
    // The callback receives the running total of bytes sent, not the size of the latest blob.
    publish::UploadContext context(agent, server.prefix(), "k3y",
                                   [&](std::uint64_t n) { events.push_back(n); });
    // The second "a" still returns its digest and size, but causes neither a request nor a
    // progress event. The totals are therefore 1, 1 + 2 = 3 and 3 + 3 = 6, from three requests.
    for (const char* text : {"a", "bb", "a", "ccc"}) {
        const auto bytes = kivo::test::bytes_of(text);
        const auto blob = publish::upload_blob(context, bytes);
        ASSERT_TRUE(blob) << blob.error().display();
        EXPECT_EQ(blob->digest, kivo::digest(std::string_view(text)));
        EXPECT_EQ(blob->size, bytes.size());
    }
    EXPECT_EQ(events, (std::vector<std::uint64_t>{1, 3, 6}));
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/v2/ns/game/blob/" + kivo::digest(std::string_view("a")));
    EXPECT_EQ(seen[0].authorization, "Bearer k3y");
    EXPECT_EQ(seen[0].content_type, "application/octet-stream");
    EXPECT_EQ(seen[2].body, "ccc");
}

TEST(UploadBlob, TriesAgainAfterA503ButNotAfterA401) {
    const auto bytes = kivo::test::bytes_of("x");
    // Each agent goes before its server, so no idle connection holds the server's stop up.
    {
        kivo::test::UploadServer server({503, 200});
        kivo::http::Agent agent;
        publish::UploadContext context(agent, server.prefix(), "k", nullptr);
        EXPECT_TRUE(publish::upload_blob(context, bytes));
        const auto seen = server.seen();
        ASSERT_EQ(seen.size(), 2u);
        // The wait before the first retry is at least 250 ms, and the body has to be sent again in
        // full.
        EXPECT_GE(seen[1].at - seen[0].at, std::chrono::milliseconds(250));
        EXPECT_EQ(seen[1].body, "x");
    }
    {
        // The 200 at the end is never reached: after three attempts the last 503 is returned. The
        // wait before the third attempt is at least 500 ms, twice that before the second.
        kivo::test::UploadServer server({503, 503, 503, 200});
        kivo::http::Agent agent;
        publish::UploadContext context(agent, server.prefix(), "k", nullptr);
        EXPECT_EQ(message_of(publish::upload_blob(context, bytes)), "http status: 503");
        const auto seen = server.seen();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_GE(seen[2].at - seen[1].at, std::chrono::milliseconds(500));
    }
    {
        kivo::test::UploadServer server({401});
        kivo::http::Agent agent;
        publish::UploadContext context(agent, server.prefix(), "k", nullptr);
        EXPECT_EQ(message_of(publish::upload_blob(context, bytes)), "http status: 401");
        EXPECT_EQ(server.seen().size(), 1u);
        // A refused blob must not count towards the bytes sent.
        EXPECT_EQ(context.uploaded, 0u);
    }
}

TEST(PublishRelease, AFailureOnTheThirdOfFiveFilesSendsNoManifest) {
    TempDir dir;
    // Each file holds its own name, so the five contents differ. Equal files would share one
    // request, and the third answer would no longer belong to the third file.
    for (const char* name : {"a.js", "b.js", "c.js", "d.js", "index.html"})
        write_text(dir / "web" / name, name);
    kivo::test::UploadServer server({200, 200, 400});
    publish::Publish options;
    options.project = "ns/game";
    options.version = "1.0.0";
    options.web_dir = dir / "web";
    const auto published =
        publish::publish_release(options, kivo::http::Agent(), server.prefix(), "k", nullptr);
    EXPECT_EQ(message_of(published),
              "The registry refused an upload for ns/game (http status: 400)");
    const auto seen = server.seen();
    // Two accepted blobs and the refused one. A 400 is not tried again, and neither the remaining
    // files nor the manifest follow.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& request : seen)
        EXPECT_NE(request.target.find("/blob/"), std::string::npos);
}

TEST(PublishRelease, AnUploadRefusedAsTooLargeNamesItsSizeAndTheRegistrysReason) {
    TempDir dir;
    write_text(dir / "web/index.html", std::string(1000, 'x'));
    // The second argument is the body of the answer; the text of its "error" field must reach the
    // user inside the final message.
    kivo::test::UploadServer server({413}, R"({"error":"Blobs must be at most 512 bytes"})");
    publish::Publish options;
    options.project = "ns/game";
    options.version = "1.0.0";
    options.web_dir = dir / "web";
    EXPECT_EQ(message_of(publish::publish_release(options, kivo::http::Agent(), server.prefix(),
                                                  "k", nullptr)),
              "The registry refused an upload of 1000 bytes for ns/game as too large: keep "
              "every file within the registry's limit (http status: 413: Blobs must be at most "
              "512 bytes)");
    EXPECT_EQ(server.seen().size(), 1u);
}

TEST(PublishRelease, APreviewManifestGoesWithPromoteZeroAndWithoutVisibility) {
    TempDir dir;
    write_text(dir / "web/index.html", "<p>");
    kivo::test::UploadServer server;
    publish::Publish options;
    options.project = "ns/game";
    options.version = "1.2.3";
    options.web_dir = dir / "web";
    options.no_promote = true;
    ASSERT_TRUE(
        publish::publish_release(options, kivo::http::Agent(), server.prefix(), "k", nullptr));
    const auto seen = server.seen();
    // The blob goes first and the manifest second, so a release never refers to a file the
    // registry has not yet been sent.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/v2/ns/game/release/1.2.3?promote=0");
    EXPECT_EQ(seen[1].content_type, "application/json");
    const std::string blob =
        "{\"digest\":\"" + kivo::digest(std::string_view("<p>")) + "\",\"size\":3}";
    // A release without a native package says so with an explicit null, while the visibility key
    // is left out because the release is not private.
    EXPECT_EQ(seen[1].body, "{\"native\":null,\"web\":{\"files\":{\"index.html\":" + blob + "}}}");
}

#ifdef KIVO_DEVREGISTRY
// The real development registry, one per suite; each test claims a namespace of its own.
class PublishToDevRegistry : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        registry = std::make_unique<kivo::test::SeededRegistry>(KIVO_DEVREGISTRY);
    }
    // Stops the registry when the suite ends instead of leaving it to the destruction of statics
    // at exit.
    static void TearDownTestSuite() { registry.reset(); }

    // Claims a fresh namespace and returns its publisher key.
    std::string signup(const std::string& name_space) {
        const auto answer =
            agent.send({.method = kivo::http::Method::Post,
                        .url = registry->base() + "/v2/publishers/" + name_space + "/signup"});
        EXPECT_TRUE(answer) << answer.error().display();
        return json::parse(answer ? answer->body : "{}").value("token", "");
    }
    // Sends no key, so it can read public releases only. A failed request is recorded as a test
    // failure and gives a null document.
    json get(const std::string& path) {
        const auto answer = agent.send({.url = registry->base() + path});
        EXPECT_TRUE(answer) << path << ": " << answer.error().display();
        return answer ? json::parse(answer->body) : json();
    }

    static inline std::unique_ptr<kivo::test::SeededRegistry> registry;
    kivo::http::Agent agent;
    TempDir dir;
};

TEST_F(PublishToDevRegistry, TwoIdenticalWebFilesAreSentOnceAndShareTheirBlob) {
    const auto key = signup("twins");
    write_text(dir / "web/index.html", "same");
    write_text(dir / "web/copy.html", "same");
    write_text(dir / "web/b.js", "bb");
    publish::Publish options;
    options.project = "twins/game";
    options.version = "1.0.0";
    options.web_dir = dir / "web";
    std::vector<std::uint64_t> events;
    const auto published = publish::publish_release(
        options, agent, kivo::url::project_base(registry->base(), options.project), key,
        [&](std::uint64_t n) { events.push_back(n); });
    ASSERT_TRUE(published) << published.error().display();
    // In byte order b.js goes first with 2 bytes, then copy.html with 4, making 6. index.html has
    // the same content as copy.html and adds no event.
    EXPECT_EQ(events, (std::vector<std::uint64_t>{2, 6}));
    const auto release = get("/v2/twins/game/release/1.0.0");
    const auto& files = release["web"]["files"];
    EXPECT_EQ(files["index.html"], files["copy.html"]);
    EXPECT_EQ(files["index.html"]["digest"], kivo::digest(std::string_view("same")));
}

TEST_F(PublishToDevRegistry, FilesOfOneTwoAndThreeBytesReportOneThreeAndSix) {
    const auto key = signup("counts");
    write_text(dir / "web/a.js", "1");
    write_text(dir / "web/b.js", "22");
    write_text(dir / "web/index.html", "333");
    publish::Publish options;
    options.project = "counts/game";
    options.version = "1.0.0";
    options.web_dir = dir / "web";
    std::vector<std::uint64_t> events;
    ASSERT_TRUE(publish::publish_release(options, agent,
                                         kivo::url::project_base(registry->base(), options.project),
                                         key, [&](std::uint64_t n) { events.push_back(n); }));
    EXPECT_EQ(events, (std::vector<std::uint64_t>{1, 3, 6}));
    // Without no_promote the release becomes stable at once.
    EXPECT_EQ(get("/v2/counts/game/release/stable")["version"], "1.0.0");
}

TEST_F(PublishToDevRegistry, AWrongKeyFailsAtTheFirstBlobAndLeavesNoRelease) {
    // The returned key is dropped on purpose: the namespace must exist and belong to someone for
    // the made-up key below to be refused as the wrong one.
    signup("locked");
    write_text(dir / "web/index.html", "x");
    publish::Publish options;
    options.project = "locked/game";
    options.version = "1.0.0";
    options.web_dir = dir / "web";
    const auto published = publish::publish_release(
        options, agent, kivo::url::project_base(registry->base(), options.project),
        std::string(64, 'a'), nullptr);
    EXPECT_EQ(message_of(published),
              "The registry refused the publisher key for locked: it was revoked or rotated, or "
              "it is another namespace's; connect the current key, or recover the namespace "
              "with its recovery code (http status: 403: This key does not authorise the "
              "namespace locked)");
    const auto release = agent.send({.url = registry->base() + "/v2/locked/game/release/1.0.0"});
    EXPECT_EQ(kivo::http::failed_status(release.error()), 404);
}

TEST_F(PublishToDevRegistry, AVersionThatExistsIsRefusedBeforeAnyBlobGoesUp) {
    const auto key = signup("again");
    write_text(dir / "web/index.html", "first");
    publish::Publish options;
    options.project = "again/game";
    options.version = "1.0.0";
    options.web_dir = dir / "web";
    const auto prefix = kivo::url::project_base(registry->base(), options.project);
    ASSERT_TRUE(publish::publish_release(options, agent, prefix, key, nullptr));

    write_text(dir / "web/index.html", "second");
    std::vector<std::uint64_t> events;
    // Passed only to the publications that must be refused. The successful ones get nullptr, so a
    // single event in the list means that a blob went up too late.
    const auto record = [&](std::uint64_t n) { events.push_back(n); };
    EXPECT_EQ(message_of(publish::publish_release(options, agent, prefix, key, record)),
              "Version 1.0.0 of again/game already exists");
    // A private version is found with the key, which a publication always has.
    options.version = "2.0.0";
    options.private_ = true;
    ASSERT_TRUE(publish::publish_release(options, agent, prefix, key, nullptr));
    // New content gives a new digest, so the absence of uploads cannot be explained by a blob that
    // the registry already holds.
    write_text(dir / "web/index.html", "third");
    EXPECT_EQ(message_of(publish::publish_release(options, agent, prefix, key, record)),
              "Version 2.0.0 of again/game already exists");
    EXPECT_TRUE(events.empty()) << "no blob was sent";
    // The refused second attempt must also leave the stored release as it was.
    EXPECT_EQ(get("/v2/again/game/release/1.0.0")["web"]["files"]["index.html"]["digest"],
              kivo::digest(std::string_view("first")));
}

TEST_F(PublishToDevRegistry, ANativeReleaseOfASignedProjectMustBeSignedUnderItsRoot) {
    namespace signing = kivo::signing;
    const auto key = signup("signer");
    const std::string project = "signer/game";
    // Release keys delegated by the project's root (generations 1 and 2) and by another root.
    const auto root = signing::KeyPair::generate().value();
    const auto stranger = signing::KeyPair::generate().value();
    const auto first = signing::KeyPair::generate().value();
    const auto second = signing::KeyPair::generate().value();
    ASSERT_TRUE(signing::write_key_file(dir / "first.der", first));
    ASSERT_TRUE(signing::write_key_file(dir / "second.der", second));
    ASSERT_TRUE(signing::write_delegation_file(
        dir / "first.json", signing::delegate(root, project, 1, first.public_hex()).value()));
    ASSERT_TRUE(signing::write_delegation_file(
        dir / "second.json", signing::delegate(root, project, 2, second.public_hex()).value()));
    // Delegates the same release key as first.json, but from the other root. The key and signature
    // can thus be in order while the root is wrong, which is the one difference this case is meant
    // to test.
    ASSERT_TRUE(signing::write_delegation_file(
        dir / "stranger.json",
        signing::delegate(stranger, project, 3, first.public_hex()).value()));

    std::vector<std::uint64_t> events;
    // Publishes one version and returns its message. The second argument names the delegation file
    // to sign with, or is empty for an unsigned release. The version goes into the package and the
    // web page, so each release has content of its own.
    auto publish_version = [&](const std::string& version, const std::string& signed_with,
                               bool native = true) {
        kivo::test::write_bytes(
            dir / "game.tar.gz",
            kivo::test::gzip(kivo::test::game_bundle("Game.app", version).finish()));
        write_text(dir / "web/index.html", version);
        publish::Publish options;
        options.project = project;
        options.version = version;
        if (native)
            options.native_target = {{"macos-aarch64", dir / "game.tar.gz"}};
        else
            options.web_dir = dir / "web";
        if (!signed_with.empty()) {
            // The stranger's delegation names the first release key, so it is paired with
            // first.der; the others have a key file of the same name.
            options.signing_key =
                dir / (signed_with == "stranger" ? "first.der" : signed_with + ".der");
            options.delegation = dir / (signed_with + ".json");
        }
        return message_of(publish::publish_release(
            options, agent, kivo::url::project_base(registry->base(), project), key,
            [&](std::uint64_t n) { events.push_back(n); }));
    };
    // Unsigned until the project signs for the first time.
    EXPECT_EQ(publish_version("1.0.0", ""), "(success)");
    // The first signed release ties the project to its root. From here on an unsigned native
    // release is refused, although 1.0.0 went through without a signature.
    EXPECT_EQ(publish_version("1.1.0", "first"), "(success)");
    // Drops the events of the two successful releases, so that the check below covers just the two
    // refusals.
    events.clear();
    EXPECT_EQ(publish_version("1.2.0", ""),
              "Releases of signer/game are signed: this native release must be signed with a "
              "release key delegated by the project's root");
    EXPECT_EQ(publish_version("1.2.0", "stranger"),
              "The delegation is from another root than the one players trust for signer/game");
    EXPECT_TRUE(events.empty()) << "refused before any upload";
    // A web release has nothing to sign; a new release key of the same root is welcome.
    EXPECT_EQ(publish_version("1.2.0", "", false), "(success)");
    EXPECT_EQ(publish_version("1.3.0", "second"), "(success)");
}

TEST_F(PublishToDevRegistry, APrivatePlatformFreeReleaseWithAWebUrlIsStoredAsSent) {
    const auto key = signup("quiet");
    kivo::test::write_bytes(dir / "game.tar.gz",
                            kivo::test::gzip(kivo::test::game_bundle().finish()));
    publish::Publish options;
    options.project = "quiet/game";
    options.version = "0.1.0";
    options.file = dir / "game.tar.gz";
    options.web_url = "https://quiet.example/play";
    options.private_ = true;
    ASSERT_TRUE(publish::publish_release(
        options, agent, kivo::url::project_base(registry->base(), options.project), key, nullptr));
    // Private releases are read with the publisher's key only.
    const auto answer = agent.send({.url = registry->base() + "/v2/quiet/game/release/0.1.0",
                                    .headers = {{"Authorization", "Bearer " + key}}});
    ASSERT_TRUE(answer) << answer.error().display();
    const auto release = json::parse(answer->body);
    EXPECT_EQ(release["web"], (json{{"url", "https://quiet.example/play"}}));
    EXPECT_EQ(release["visibility"], "private");
    // The v2 document says just that a native package exists. Its digest is read from the v1
    // address below, which must describe the very archive that was published.
    EXPECT_EQ(release["native"], true);
    const auto descriptor = agent.send({.url = registry->base() + "/v1/quiet/game/release/0.1.0",
                                        .headers = {{"Authorization", "Bearer " + key}}});
    ASSERT_TRUE(descriptor) << descriptor.error().display();
    EXPECT_EQ(json::parse(descriptor->body)["digest"],
              kivo::digest(kivo::test::read_bytes(dir / "game.tar.gz")));
}
#endif

}  // namespace
