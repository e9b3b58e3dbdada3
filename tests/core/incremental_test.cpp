/*
 * Cuts gzipped tars into separately uploaded parts and checks that the parts still join into one
 * gzip file. Most cases write a package into a temporary folder and give its path to split_archive
 * with the upload operation of a Store, which keeps blobs in memory by digest. concat_parts then
 * joins the returned parts, taking data parts from that Store and inline parts from the list
 * itself, so the result can be compared with the uploaded archive. The remaining tests pin limits,
 * error kinds, failed uploads and the reading of plain package files. Two tests need the system's
 * gzip, and one of them tar as well.
 */
#include "../support/files.hpp"
#include "../support/tar_builder.hpp"
#include "../support/temp_dir.hpp"
#include "kivo/digest.hpp"
#include "kivo/gzip.hpp"
#include "kivo/incremental.hpp"
#include "kivo/json.hpp"
#include "kivo/publish.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace incremental = kivo::incremental;
using Bytes = std::vector<std::uint8_t>;
using kivo::Error;
using kivo::Part;
using kivo::test::TarBuilder;

constexpr std::size_t MiB = 1 << 20;

/// A blob store in memory: the upload operation publishing would hand in, keeping what it got.
struct Store {
    // Keyed by digest, so sending the same bytes twice leaves one blob here but two entries in
    // sent.
    std::map<std::string, Bytes> blobs;
    // Digests in upload order. Its size doubles as the index of the next upload, which fail_at is
    // compared with.
    std::vector<std::string> sent;
    /// Fail the upload with this index (0 for the first), or never when negative.
    int fail_at = -1;

    incremental::Upload upload() {
        // The callable holds a pointer to this Store, so the Store must outlive it. fail_at is
        // read at each call and may be set after upload() has been called.
        return [this](std::span<const std::uint8_t> bytes) -> kivo::Result<incremental::Uploaded> {
            // Checked before anything is recorded. With fail_at = 1 the first upload sees size 0
            // and passes, the second sees 1 and fails. A failure adds nothing to sent, so a
            // further call would fail too.
            if (fail_at == static_cast<int>(sent.size()))
                return std::unexpected(
                    Error::http("http status: 503", Error::Http::Kind::Status, 503));
            auto digest = kivo::digest(bytes);
            blobs[digest] = Bytes(bytes.begin(), bytes.end());
            sent.push_back(digest);
            return incremental::Uploaded{digest, bytes.size()};
        };
    }
};

// Returns the path of the compressed tar. With the default name, two calls for one folder share a
// path, so a test that needs two packages at once must name them.
std::filesystem::path write_package(const kivo::test::TempDir& dir, const Bytes& tar,
                                    const std::string& name = "package.tar.gz") {
    const auto path = dir / name;
    kivo::test::write_bytes(path, *kivo::gzip::compress(tar, 1));
    return path;
}

// Rebuilds the archive by joining the parts in list order. The store must be the one the cut
// uploaded to.
Bytes concat_parts(const std::vector<Part>& parts, const Store& store) {
    Bytes out;
    for (const auto& part : parts) {
        if (const auto* data = part.data()) {
            // at() throws for a digest that was never uploaded, which fails the test instead of
            // yielding a shorter archive.
            const auto& blob = store.blobs.at(data->digest);
            EXPECT_EQ(blob.size(), data->size);
            out.insert(out.end(), blob.begin(), blob.end());
        } else {
            // A part without data is taken to be inline, so the pointer is used without a check.
            const auto& bytes = part.inline_bytes()->bytes;
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    }
    return out;
}

// The pointers lead into the given vector, which must stay alive and unchanged while they are
// used. Inline parts are skipped, so an index here is not an index into the part list.
std::vector<const Part::Data*> data_parts(const std::vector<Part>& parts) {
    std::vector<const Part::Data*> out;
    for (const auto& part : parts)
        if (const auto* data = part.data())
            out.push_back(data);
    return out;
}

// Builds a gzip member by hand from a header, the fragments, a closing block and the trailer. That
// it decompresses shows that fragments can be joined without knowing about one another.
TEST(Fragment, EndsOnTheSyncMarkerAndConcatenatesIntoOneStream) {
    const auto empty = incremental::fragment({});
    ASSERT_TRUE(empty);
    EXPECT_LE(empty->size(), 8u);
    // 00 00 ff ff is the length and inverted length of an empty stored block, which a deflate sync
    // flush writes. It ends on a whole byte, so the next fragment can follow directly.
    EXPECT_EQ(Bytes(empty->end() - 4, empty->end()), (Bytes{0, 0, 0xff, 0xff}));

    // The pieces cover short text, nothing at all between two others, noise that hardly compresses
    // and a long run that compresses very well.
    const std::vector<Bytes> pieces = {kivo::test::bytes_of("header bytes "),
                                       {},
                                       kivo::test::noise(200000, 2),
                                       Bytes(300000, 'q')};
    // A ten-byte gzip header: the two magic bytes, method 8 for deflate, no flags, no time, no
    // extra flags, and 0xff for an unknown system.
    Bytes member = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
    Bytes plain;
    for (const auto& piece : pieces) {
        const auto out = incremental::fragment(piece);
        ASSERT_TRUE(out);
        EXPECT_EQ(Bytes(out->end() - 4, out->end()), (Bytes{0, 0, 0xff, 0xff}));
        EXPECT_EQ(*out, *incremental::fragment(piece)) << "fragments must be reproducible";
        member.insert(member.end(), out->begin(), out->end());
        plain.insert(plain.end(), piece.begin(), piece.end());
    }
    // Fragments leave the deflate stream open. These two bytes are a final block with no content:
    // the bits for "last block, fixed codes" give 3, and the end-of-block code is all zeros.
    member.insert(member.end(), {3, 0});
    const auto crc = kivo::gzip::crc32(plain);
    // The gzip trailer stores the CRC-32 and then the uncompressed length, each as four bytes with
    // the lowest first, hence the shifts by 0, 8, 16 and 24.
    for (int i = 0; i < 4; ++i)
        member.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        member.push_back(static_cast<std::uint8_t>(plain.size() >> (8 * i)));
    const auto read = kivo::gzip::decompress(member, plain.size());
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->bytes, plain);
}

TEST(SplitArchive, TheOutputGunzipsWithGzipToExactlyThePackageTar) {
    kivo::test::TempDir dir;
    // Files are cut every 8 MiB, so 20 MiB gives two full chunks and a shorter last one.
    const auto big = kivo::test::noise(20 * MiB, 11);
    // The pax path replaces the name of the entry after it, so "ignored" is never the real name of
    // that file. The empty file, the link and the directories cover entries that carry no data.
    const auto tar =
        TarBuilder()
            .directory("Game.app/")
            .directory("Game.app/Contents/")
            .file("Game.app/Contents/Info.plist", "<plist/>")
            .file("Game.app/Contents/empty", "")
            .entry({.name = "Game.app/Contents/link", .type = '2', .link = "Info.plist"})
            .pax({{"path", "Game.app/Contents/Resources/" + std::string(150, 'r')}})
            .file("ignored", "long-named data")
            .file("Game.app/Contents/MacOS/game",
                  std::string_view(reinterpret_cast<const char*>(big.data()), big.size()), 0755)
            .finish();
    Store store;
    const auto result = kivo::publish::split_archive(write_package(dir, tar), true, store.upload());
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_TRUE(result->parts);
    const auto& parts = *result->parts;

    // The parts make up the uploaded archive, which was uploaded last.
    const auto archive = concat_parts(parts, store);
    EXPECT_EQ(store.sent.back(), result->digest);
    EXPECT_EQ(store.blobs.at(result->digest), archive);
    EXPECT_EQ(result->digest, kivo::digest(archive));
    EXPECT_EQ(result->size, archive.size());

    // It is a gzip file of the very same tar, as gzip itself sees it.
    kivo::test::write_bytes(dir / "out.tar.gz", archive);
    // gzip -t reads the whole stream and checks it against the CRC and length in the trailer, so a
    // wrong trailer fails here before the contents are compared.
    ASSERT_TRUE(kivo::test::run("gzip -t " + (dir / "out.tar.gz").string()));
    ASSERT_TRUE(kivo::test::run("gzip -d -c " + (dir / "out.tar.gz").string() + " > " +
                                (dir / "out.tar").string()));
    EXPECT_TRUE(kivo::test::read_bytes(dir / "out.tar") == tar);
    const auto crc = kivo::gzip::crc32(tar);
    // The trailer covers the whole tar and not the last chunk: its CRC-32 in four bytes, then its
    // length in four, lowest byte first.
    const Bytes trailer(archive.end() - 8, archive.end());
    EXPECT_EQ(
        trailer,
        (Bytes{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
               static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24),
               static_cast<std::uint8_t>(tar.size()), static_cast<std::uint8_t>(tar.size() >> 8),
               static_cast<std::uint8_t>(tar.size() >> 16),
               static_cast<std::uint8_t>(tar.size() >> 24)}));

    // Header inline first; a data part for each small file, three for the big one.
    ASSERT_TRUE(parts.front().inline_bytes());
    // With no file name and no time in the header, the same tar does not give a different archive
    // merely because it was packed elsewhere or later.
    EXPECT_EQ(parts.front().inline_bytes()->bytes, (Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff}));
    ASSERT_TRUE(parts.back().inline_bytes());
    const auto data = data_parts(parts);
    // One part for Info.plist, one for the long-named file and three for the game make five. The
    // empty file gets none.
    ASSERT_EQ(data.size(), 5u);
    // The part equals the fragment of the file's content alone. The tar header before it and the
    // padding after it therefore belong to other parts.
    EXPECT_EQ(store.blobs.at(data[0]->digest),
              *incremental::fragment(kivo::test::bytes_of("<plist/>")));
    // The long-named file's data is cut like any other.
    EXPECT_EQ(store.blobs.at(data[1]->digest),
              *incremental::fragment(kivo::test::bytes_of("long-named data")));
    // The chunks start at 0, 8 and 16 MiB of the file, counted from its own first byte and not
    // from its place in the tar. They are data parts 2 to 4, after the two small files.
    const std::size_t sizes[] = {8 * MiB, 8 * MiB, 4 * MiB};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const auto chunk = Bytes(big.begin() + at, big.begin() + at + sizes[i]);
        EXPECT_EQ(store.blobs.at(data[i + 2]->digest), *incremental::fragment(chunk));
        at += sizes[i];
    }
}

TEST(SplitArchive, APackageMadeWithTarAndGzipComesOutAsTheSameTar) {
    kivo::test::TempDir dir;
    const auto root = dir / "root";
    kivo::test::write_text(root / "Game.app/Contents/Info.plist", "<plist/>");
    // The name field of a tar header holds 100 bytes, so a file name of 200 characters forces tar
    // to store it in an extra entry.
    kivo::test::write_bytes(root / ("Game.app/Contents/Resources/" + std::string(200, 'n')),
                            kivo::test::noise(3 * MiB, 4));
    std::filesystem::create_symlink("Info.plist", root / "Game.app/Contents/link");
    // GNU format with a long name, and a gzip header that names the file.
    ASSERT_TRUE(kivo::test::run("tar --format=gnu -cf " + (dir / "game.tar").string() + " -C " +
                                root.string() + " Game.app && gzip -9 " +
                                (dir / "game.tar").string()));
    Store store;
    const auto result = kivo::publish::split_archive(dir / "game.tar.gz", true, store.upload());
    ASSERT_TRUE(result) << result.error().display();
    kivo::test::write_bytes(dir / "out.gz", store.blobs.at(result->digest));
    // gzip replaced game.tar with game.tar.gz, so the original tar has to be unpacked again for
    // the comparison. The status of a pipeline is that of its last command, so a difference found
    // by cmp fails the assertion.
    ASSERT_TRUE(kivo::test::run("gzip -dc " + (dir / "out.gz").string() + " > " +
                                (dir / "out.tar").string() + " && gzip -dc " +
                                (dir / "game.tar.gz").string() + " | cmp - " +
                                (dir / "out.tar").string()));
    // Info.plist and the 3 MiB file, which fits in one chunk. The directories, the link and the
    // long-name entry add no data part.
    EXPECT_EQ(data_parts(*result->parts).size(), 2u);
}

TEST(SplitArchive, CuttingIsReproducibleAndAChangeTouchesOnlyItsChunks) {
    kivo::test::TempDir dir;
    auto big = kivo::test::noise(10 * MiB, 21);
    const auto small = kivo::test::noise(MiB, 22);
    // Only the content of the big file varies between calls. Its length must stay the same, or the
    // tar header and the trailer's length would change as well.
    auto package = [&](const Bytes& first, const std::string& name) {
        const auto tar =
            TarBuilder()
                .directory("Game.app/")
                .file("Game.app/big", {reinterpret_cast<const char*>(first.data()), first.size()})
                .file("Game.app/small", {reinterpret_cast<const char*>(small.data()), small.size()})
                .file("Game.app/note", "unchanged")
                .finish();
        return write_package(dir, tar, name);
    };
    const auto original = package(big, "a.tar.gz");
    // Flipping one bit is sure to change the byte and keeps the length. Chunk two covers 8 to 10
    // MiB, so 9 MiB + 5 lies well inside it.
    big[9 * MiB + 5] ^= 0x40;  // in the second chunk of the big file
    const auto changed = package(big, "b.tar.gz");

    // Separate stores, so that the blobs of two cuts of one package can be compared as whole maps.
    Store first, again, update;
    const auto a = kivo::publish::split_archive(original, true, first.upload());
    const auto a2 = kivo::publish::split_archive(original, true, again.upload());
    const auto b = kivo::publish::split_archive(changed, true, update.upload());
    ASSERT_TRUE(a && a2 && b);
    EXPECT_EQ(a->parts, a2->parts);
    EXPECT_EQ(a->digest, a2->digest);
    EXPECT_EQ(first.blobs, again.blobs);

    // Only the changed chunk gives a new data part; of the inline parts only the trailer
    // (the CRC-32 of the whole tar) changes.
    ASSERT_EQ(a->parts->size(), b->parts->size());
    // Comparing by index works because both lists have the same length and the edit moved no
    // boundary.
    std::vector<std::size_t> differing;
    for (std::size_t i = 0; i < a->parts->size(); ++i)
        if (!((*a->parts)[i] == (*b->parts)[i]))
            differing.push_back(i);
    ASSERT_EQ(differing.size(), 2u);
    // Compares addresses: both sides point into b's own part list, so this says that the first
    // difference is its second data part, the chunk holding the flipped bit.
    EXPECT_EQ((*b->parts)[differing[0]].data(), data_parts(*b->parts)[1]);
    EXPECT_EQ(differing[1], b->parts->size() - 1);
    EXPECT_NE(a->digest, b->digest);
}

// The cut hashes on its own threads and hands each digest in: every one must be the digest
// of the bytes it comes with, and the outcome the same as when the upload hashes itself.
TEST(SplitArchive, TheDigestsTheCutHandsInAreThoseOfTheBytes) {
    kivo::test::TempDir dir;
    const auto big = kivo::test::noise(17 * MiB, 31);
    const auto package = write_package(
        dir, TarBuilder()
                 .file("Game.app/big", {reinterpret_cast<const char*>(big.data()), big.size()})
                 .file("Game.app/note", "note")
                 .finish());
    // One store takes the uploads that hash for themselves, the other those that come with a
    // digest.
    Store plain, hashed;
    int plain_calls = 0;
    // An Upload can be made from two callables, one taking the bytes and one taking the bytes with
    // their digest. The cut must use the second when it is there, so the count of plain calls has
    // to stay at zero.
    const incremental::Upload both(
        [&](std::span<const std::uint8_t> bytes) {
            ++plain_calls;
            return hashed.upload()(bytes);
        },
        [&](std::span<const std::uint8_t> bytes,
            std::string digest) -> kivo::Result<incremental::Uploaded> {
            EXPECT_EQ(digest, kivo::digest(bytes));
            return hashed.upload()(bytes);
        });
    const auto expected = kivo::publish::split_archive(package, true, plain.upload());
    const auto result = kivo::publish::split_archive(package, true, both);
    // Reports whichever cut failed: if result holds a value, the error must be in expected.
    ASSERT_TRUE(expected && result) << (result ? expected : result).error().display();
    EXPECT_EQ(plain_calls, 0);
    EXPECT_EQ(result->digest, expected->digest);
    EXPECT_EQ(result->parts, expected->parts);
    // sent keeps the order, so this also requires that hashing on several threads does not reorder
    // the uploads.
    EXPECT_EQ(hashed.sent, plain.sent);
    EXPECT_EQ(hashed.blobs, plain.blobs);
}

TEST(SplitArchive, WithoutIncrementalTheWholePackageIsOneBlob) {
    kivo::test::TempDir dir;
    const auto path = write_package(dir, TarBuilder().file("a", "1").finish());
    Store store;
    const auto result = kivo::publish::split_archive(path, false, store.upload());
    ASSERT_TRUE(result);
    // No part list and a single upload: the file goes out byte for byte as it lies on disk,
    // without being unpacked or compressed again.
    EXPECT_FALSE(result->parts);
    ASSERT_EQ(store.sent.size(), 1u);
    EXPECT_EQ(store.blobs.at(result->digest), kivo::test::read_bytes(path));
    EXPECT_EQ(result->size, std::filesystem::file_size(path));
}

// Makes n directory entries. With with_pax an extended header precedes the first, so 4,096
// directories become 4,097 entries and cross the limit by one.
Bytes directories(std::size_t n, bool with_pax = false) {
    TarBuilder tar;
    for (std::size_t i = 0; i < n; ++i) {
        if (with_pax && i == 0)
            tar.pax({{"path", "d-first/"}});
        tar.directory("d" + std::to_string(i) + "/");
    }
    return tar.finish();
}

// Aims at the size of the part list. 512 KiB shared among 2,500 files leaves about 209 bytes for
// each file's data part and inline header bytes.
Bytes many_small_files(std::size_t n) {
    TarBuilder tar;
    for (std::size_t i = 0; i < n; ++i) {
        // 40 bytes of noise in hex make an 80-character name, which still fits a plain tar header.
        // A different seed per file gives different contents and headers that compress poorly.
        const auto name = kivo::hex(kivo::test::noise(40, i));
        tar.file(name, name);
    }
    return tar.finish();
}

// The size must be a multiple of 512 and at least 1,536, or the subtraction below wraps around.
// Three blocks are set aside: one for the header and two for the zero blocks that end a tar.
Bytes tar_of_exactly(std::size_t size) {
    auto tar = TarBuilder().entry({.name = "zeros", .size = size - 3 * 512}).bytes();
    // The zeros added here serve as both the file's data and the end blocks. For 128 MiB the
    // header declares 134,217,728 - 1,536 = 134,216,192 bytes.
    tar.resize(size, 0);
    return tar;
}

TEST(SplitArchive, EnforcesEveryLimitWithItsMessage) {
    kivo::test::TempDir dir;
    // gz and raw each write to one fixed path, so a package is valid only until the next one of
    // its kind is made.
    const auto gz = [&](const Bytes& tar) { return write_package(dir, tar); };
    const auto raw = [&](const Bytes& bytes) {
        kivo::test::write_bytes(dir / "raw", bytes);
        return dir / "raw";
    };
    std::filesystem::create_directories(dir / "folder");
    const struct {
        const char* name;
        // Called when the case runs, not when the table is built. Otherwise later packages would
        // overwrite earlier ones, and all the large tars would be made up front.
        std::function<std::filesystem::path()> package;
        bool incremental;
        std::string error;  // empty: succeeds
    } cases[] = {
        {"empty package, incremental", [&] { return raw({}); }, true,
         "Native packages must contain at least one byte"},
        {"empty package, whole", [&] { return raw({}); }, false,
         "Native packages must contain at least one byte"},
        {"missing package", [&] { return dir / "missing"; }, true,
         "No such file or directory (os error 2)"},
        {"a folder", [&] { return dir / "folder"; }, false, "Expected a regular package file"},
        {"not gzip", [&] { return raw(kivo::test::bytes_of("not gzip")); }, true,
         "invalid gzip data: incorrect header check"},
        {"not a tar", [&] { return gz(Bytes(1024, 'x')); }, true,
         "tar header at offset 0: bad checksum"},
        {"4,096 entries", [&] { return gz(directories(4096)); }, true, ""},
        {"4,097 entries", [&] { return gz(directories(4097)); }, true,
         "Too many incremental archive entries"},
        {"extended headers count as entries", [&] { return gz(directories(4096, true)); }, true,
         "Too many incremental archive entries"},
        {"tar of exactly 128 MiB", [&] { return gz(tar_of_exactly(128 * MiB)); }, true, ""},
        {"tar above 128 MiB", [&] { return gz(Bytes(128 * MiB + 1, 0)); }, true,
         "Incremental archive exceeds 128 MiB expanded"},
        {"file data past the end",
         [&] { return gz(TarBuilder().entry({.name = "cut", .size = 5000}, "short").bytes()); },
         true, "Truncated tar"},
        {"part list above 512 KiB", [&] { return gz(many_small_files(2500)); }, true,
         "Incremental archive or manifest exceeds size limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        const auto result =
            kivo::publish::split_archive(c.package(), c.incremental, store.upload());
        if (c.error.empty()) {
            // An ASSERT leaves the whole test, so the cases after a failing one do not run.
            ASSERT_TRUE(result) << result.error().display();
            // Reading parts unchecked relies on the table: the cases that succeed are all
            // incremental. A succeeding whole-package case would have no part list.
            EXPECT_EQ(concat_parts(*result->parts, store), store.blobs.at(result->digest));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), c.error);
        }
    }
}

TEST(SplitArchive, LimitsAreInputErrorsAndDamageIsAnIoError) {
    kivo::test::TempDir dir;
    Store store;
    // Going over a limit and having damaged contents must stay distinguishable by error kind:
    // 4,097 entries is an input error, while a tar header of 1,024 x characters with a bad
    // checksum is an I/O error.
    const auto too_many =
        kivo::publish::split_archive(write_package(dir, directories(4097)), true, store.upload());
    ASSERT_FALSE(too_many);
    EXPECT_TRUE(too_many.error().is<Error::Input>());
    const auto broken =
        kivo::publish::split_archive(write_package(dir, Bytes(1024, 'x')), true, store.upload());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().is<Error::Io>());
}

TEST(SplitArchive, AFailedUploadEndsTheCutKeepingWhatWasSent) {
    kivo::test::TempDir dir;
    const auto a = kivo::test::noise(1000, 1), b = kivo::test::noise(1000, 2);
    const auto tar = TarBuilder()
                         .file("a", {reinterpret_cast<const char*>(a.data()), a.size()})
                         .file("b", {reinterpret_cast<const char*>(b.data()), b.size()})
                         .finish();
    Store store;
    // Each small file is a data part of its own, so the upload for "a" succeeds, the one for "b"
    // fails and the archive itself is never sent.
    store.fail_at = 1;
    const auto result = kivo::publish::split_archive(write_package(dir, tar), true, store.upload());
    ASSERT_FALSE(result);
    // The error of the upload comes back unchanged rather than wrapped in a message of the cut.
    EXPECT_EQ(result.error().display(), "http status: 503");
    EXPECT_EQ(store.sent.size(), 1u);
}

TEST(PackageBytes, ReadsUpTo64MiBAndNoFurther) {
    kivo::test::TempDir dir;
    for (const auto& [size, ok] : {std::pair{64 * MiB, true}, std::pair{64 * MiB + 1, false}}) {
        const auto path = dir / ("sparse-" + std::to_string(size));
        // resize_file needs an existing file, so the comma expression first writes an empty one
        // and then passes its path. Growing it this way avoids writing 64 MiB of data.
        std::filesystem::resize_file((kivo::test::write_bytes(path, {}), path), size);
        const auto bytes = kivo::publish::package_bytes(path);
        EXPECT_EQ(bytes.has_value(), ok);
        if (ok)
            EXPECT_EQ(bytes->size(), size);
        else
            EXPECT_EQ(bytes.error().display(), "Each uploaded file must be at most 64 MiB");
    }
    // A FIFO is refused at once rather than waited on.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
    // reader that waited would hang the test instead of failing it.
    const auto fifo = kivo::publish::package_bytes(dir / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().display(), "Expected a regular package file");
}

}  // namespace
