/*
 * Checks tar reading in two forms: Reader, which walks an archive held in memory, and Stream,
 * which pulls the same bytes from a Source. Archives come from the system tar, from a builder that
 * can write malformed headers, and from random damage. The list() helper drains a Reader into
 * entries plus an error text, and most checks compare against that Listing. The Reader results
 * then serve as the reference for Stream, which has to give the same entries and the same errors.
 */
#include "../support/files.hpp"
#include "../support/tar_builder.hpp"
#include "../support/temp_dir.hpp"
#include "kivo/tar.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using kivo::tar::Entry;
using kivo::tar::Reader;
using kivo::tar::Type;
using kivo::test::TarBuilder;
using kivo::test::TarHeader;

/// Reads every entry; the error text when the reader fails.
struct Listing {
    // Entries delivered before a failure stay here, so a test can check both what came through and
    // what stopped the reading.
    std::vector<Entry> entries;
    std::string error;
};

// next() has three outcomes: an error, an empty optional at the end of the archive, or an entry.
// An empty error string therefore means a proper end. Every failure is also expected to be of the
// Io kind, which covers all the malformed archives passed through here.
Listing list(std::span<const std::uint8_t> tar) {
    Listing out;
    Reader reader(tar);
    for (;;) {
        auto entry = reader.next();
        if (!entry) {
            EXPECT_TRUE(entry.error().is<kivo::Error::Io>());
            out.error = entry.error().display();
            return out;
        }
        if (!*entry)
            return out;
        out.entries.push_back(**entry);
    }
}

// Turns bytes into a string so that a failed comparison prints readable content.
std::string text(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// The system tar is the reference: each entry read back is compared with the file on disk that it
// was made from. The medium path is 90 + 1 + 90 + 4 = 185 bytes, too long for the 100-byte name
// field, but it splits at its slash into a 90-byte prefix and a 94-byte name.
TEST(TarReader, ReadsWhatTheSystemTarWritesInEachFormat) {
    const std::string medium =
        repeat('a', 90) + "/" + repeat('b', 90) + ".txt";  // needs the prefix
    // At 120 + 1 + 150 + 1 + 60 = 332 bytes this path exceeds what ustar's name and prefix fields
    // hold together, and the 150-byte link target exceeds its 100-byte link field. Both are
    // therefore left out of the ustar round and exercise the extended headers of the other two
    // formats.
    const std::string longest = repeat('c', 120) + "/" + repeat('d', 150) + "/" + repeat('e', 60);
    const std::string long_target = repeat('t', 150);
    for (const std::string format : {"ustar", "gnu", "posix"}) {
        SCOPED_TRACE(format);
        kivo::test::TempDir dir;
        const auto root = dir / "root";
        kivo::test::write_text(root / "small.txt", "hello");
        kivo::test::write_text(root / medium, std::string(1500, 'x'));
        kivo::test::write_bytes(root / "empty", {});
        std::filesystem::create_directories(root / "emptydir");
        std::filesystem::create_symlink("small.txt", root / "link");
        std::filesystem::permissions(root / "small.txt", std::filesystem::perms(0751));
        if (format != "ustar") {
            kivo::test::write_bytes(root / longest, kivo::test::noise(70000, 1));
            std::filesystem::create_symlink(long_target, root / "longlink");
        }
        ASSERT_TRUE(kivo::test::run("tar --format=" + format + " -cf " +
                                    (dir / "out.tar").string() + " -C " + root.string() + " ."));
        const auto tar = kivo::test::read_bytes(dir / "out.tar");

        const auto listing = list(tar);
        ASSERT_EQ(listing.error, "");
        // This reader is not advanced at all. It serves data() and complete(), which work from the
        // entry's own offset and size rather than from the reader's position.
        Reader reader(tar);
        std::map<std::string, Entry> by_path;
        for (const auto& entry : listing.entries)
            by_path[entry.path] = entry;
        // The seven are "./", small.txt, the medium file and its folder, empty, emptydir and link.
        // The other formats add the longest file, its two folders and longlink, which makes
        // eleven.
        EXPECT_EQ(by_path.size(), format == "ustar" ? 7u : 11u);  // "./" and parent folders too
        for (const auto& [path, entry] : by_path) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(path.starts_with("./"));
            const auto on_disk = root / path.substr(2);
            // symlink_status looks at the link itself. With status(), a link wrongly reported as a
            // file would pass the regular-file check through its target, small.txt.
            const auto status = std::filesystem::symlink_status(on_disk);
            switch (entry.type) {
            case Type::File:
                EXPECT_TRUE(std::filesystem::is_regular_file(status));
                EXPECT_TRUE(reader.complete(entry));
                // Data starts on a 512-byte block boundary, whatever number of extended headers
                // came before the entry.
                EXPECT_EQ(entry.offset % 512, 0u);
                EXPECT_EQ(text(reader.data(entry)), text(kivo::test::read_bytes(on_disk)));
                EXPECT_EQ(entry.mode & 07777, static_cast<unsigned>(status.permissions()));
                break;
            case Type::Directory:
                EXPECT_TRUE(std::filesystem::is_directory(status));
                break;
            case Type::Symlink:
                EXPECT_EQ(entry.link, std::filesystem::read_symlink(on_disk).string());
                break;
            default:
                ADD_FAILURE() << "unexpected entry type";
            }
        }
        // 0751 is unlikely to come from default permissions, so a match shows that the mode was
        // read from the header.
        EXPECT_EQ(by_path.at("./small.txt").mode & 0777, 0751u);
        if (format != "ustar") {
            EXPECT_EQ(by_path.at("./longlink").link, long_target);
        }
    }
}

// Extended headers change the next real entry and are not delivered as entries themselves, so the
// builder's calls yield five entries. A pax path beats a GNU long name even when the long name
// comes later, and a pax size replaces the size in the header: here 5 instead of 0, without which
// "hello" would be taken for a header.
TEST(TarReader, AppliesExtendedHeadersToTheEntryThatFollows) {
    const auto tar =
        TarBuilder()
            .pax({{"comment", "ignored"}}, 'g')
            .pax({{"path", "from/pax"}, {"size", "5"}, {"mtime", "1.5"}})
            .entry({.name = "header-name", .size = 0}, "hello")
            .gnu_long('L', "gnu/long/name")
            .gnu_long('K', "gnu/long/target")
            .entry({.name = "short", .type = '2', .link = "short-target"})
            .pax({{"path", "pax/wins"}})
            .gnu_long('L', "gnu/loses")
            .directory("ignored-dir")
            .entry({.name = "b", .size = 3, .prefix = "a"}, "abc")
            .entry({.name = "c", .size = 1, .prefix = "not-a-prefix", .gnu_magic = true}, "z")
            .finish();
    Reader reader(tar);
    const auto listing = list(tar);
    ASSERT_EQ(listing.error, "");
    ASSERT_EQ(listing.entries.size(), 5u);

    const auto& pax = listing.entries[0];
    EXPECT_EQ(pax.path, "from/pax");
    EXPECT_EQ(pax.size, 5u);
    EXPECT_EQ(text(reader.data(pax)), "hello");
    // header_offset points at the first extended header belonging to the entry, here the global
    // one at 0. The data begins after five blocks: global header and records, pax header and
    // records, then the entry's own header, so 5 * 512 = 2560.
    EXPECT_EQ(pax.header_offset, 0u);
    EXPECT_EQ(pax.offset, 5u * 512);

    EXPECT_EQ(listing.entries[1].path, "gnu/long/name");
    EXPECT_EQ(listing.entries[1].link, "gnu/long/target");
    EXPECT_EQ(listing.entries[1].type, Type::Symlink);
    EXPECT_EQ(listing.entries[2].path, "pax/wins");
    // The long path replaces the name alone; the type still comes from the entry's own header.
    EXPECT_EQ(listing.entries[2].type, Type::Directory);
    // The prefix field is joined to the name with a slash for ustar headers. With the GNU magic
    // those bytes are not a prefix, so the next entry stays plain "c".
    EXPECT_EQ(listing.entries[3].path, "a/b");
    EXPECT_EQ(listing.entries[4].path, "c");
}

// headers() counts the pax header as well as the two entries, giving 3, while the zero blocks at
// the end are not counted. Calling next() again after the end keeps returning an empty optional.
TEST(TarReader, CountsEveryHeaderAndStopsAtTheEnd) {
    const auto tar = TarBuilder().pax({{"path", "x"}}).file("x", "1").directory("d").finish();
    Reader reader(tar);
    ASSERT_TRUE(reader.next().value());
    ASSERT_TRUE(reader.next().value());
    EXPECT_FALSE(reader.next().value());
    EXPECT_FALSE(reader.next().value());
    EXPECT_EQ(reader.headers(), 3u);

    // Padding after the end blocks (tar writes whole records) is not read.
    auto padded = TarBuilder().file("x", "1").finish();
    padded.resize(padded.size() + 10240, 0);
    EXPECT_EQ(list(padded).error, "");
    // A lone zero block at the very end is accepted, as tar accepts it.
    EXPECT_EQ(list(TarBuilder().file("x", "1").zero_blocks(1).bytes()).error, "");
}

// bytes() adds no end blocks, so the archive is one header and one padded data block, 1024 bytes
// in all, against a claimed size of 100000. The entry is still delivered: complete() tells the
// caller that data is missing, and data() is cut to the 512 bytes present. The error comes with
// the following next().
TEST(TarReader, DeliversAnEntryWhoseDataRunsPastTheEndThenFails) {
    const auto tar = TarBuilder().entry({.name = "big", .size = 100000}, "only this").bytes();
    Reader reader(tar);
    auto entry = reader.next();
    ASSERT_TRUE(entry && *entry);
    EXPECT_FALSE(reader.complete(**entry));
    EXPECT_EQ(text(reader.data(**entry)).substr(0, 9), "only this");
    EXPECT_EQ(reader.data(**entry).size(), 512u);
    auto after = reader.next();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().display(),
              "tar entry at offset 0: data runs past the end of the archive");
    // The failure sticks.
    EXPECT_FALSE(reader.next());
}

// One malformed archive with the exact error text it must give.
struct Hostile {
    std::string name;
    std::vector<std::uint8_t> tar;
    std::string error;
};

// Builds a one-byte file archive whose header is overwritten at the given position. With reseal
// the checksum is computed again, so the reader gets past it and judges the changed field; without
// it the checksum itself is what fails. The bytes must fit inside the 512-byte header, as nothing
// here checks that.
std::vector<std::uint8_t> with_header_change(std::size_t at, std::string_view bytes, bool reseal) {
    auto block = TarBuilder::header({.name = "f", .size = 1});
    std::copy(bytes.begin(), bytes.end(), block.begin() + at);
    if (reseal)
        TarBuilder::seal(block);
    std::string tar(block.begin(), block.end());
    // One data byte padded to a full block, then the two zero end blocks, for 512 + 512 + 1024 =
    // 2048 bytes. Apart from the changed header the archive is well formed.
    tar += "z" + std::string(511, '\0') + std::string(1024, '\0');
    return {tar.begin(), tar.end()};
}

TEST(TarReader, RefusesHostileArchivesWithClearErrors) {
    // The explicit length keeps the bytes after the embedded NUL. A pax record's length counts its
    // own digits, the space and the newline, which makes 12 here, so the NUL is the one thing
    // wrong with it.
    const std::string nul_path("12 path=a\0b\n", 12);
    // The offset in an expected text is that of the header at fault: after file("a", "1") the next
    // header sits at 1024, one header and one data block further on. The pax cases vary a single
    // property: "99 path=abc" claims more than its 12 bytes, "3 path=abcd" claims fewer, and "11
    // pathabc" has the right length but no equals sign.
    const std::vector<Hostile> cases = {
        {"empty input", {}, "tar archive ends without its end-of-archive blocks"},
        {"no end blocks", TarBuilder().file("a", "1").bytes(),
         "tar archive ends without its end-of-archive blocks"},
        {"short header", TarBuilder().raw(std::string(300, 'a')).bytes(),
         "tar header at offset 0: truncated header"},
        {"header cut after an entry",
         TarBuilder().file("a", "1").raw(std::string(100, 'x')).bytes(),
         "tar header at offset 1024: truncated header"},
        {"bad checksum", with_header_change(0, "g", false), "tar header at offset 0: bad checksum"},
        {"garbage", TarBuilder().raw(std::string(1024, 'Q')).bytes(),
         "tar header at offset 0: bad checksum"},
        {"size with a letter", with_header_change(124, "0000000001x", true),
         "tar header at offset 0: invalid size field"},
        {"negative base-256 size", with_header_change(124, "\xff\xff\xff\xff", true),
         "tar header at offset 0: invalid size field"},
        {"base-256 size too large",
         with_header_change(124, std::string_view("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12), true),
         "tar header at offset 0: invalid size field"},
        {"mode with a letter", with_header_change(100, "07x4", true),
         "tar header at offset 0: invalid mode field"},
        {"lone zero block inside",
         TarBuilder().file("a", "1").zero_blocks(1).file("b", "2").finish(),
         "tar header at offset 1024: lone zero block inside the archive"},
        {"long name without its entry", TarBuilder().gnu_long('L', "name").finish(),
         "tar header at offset 1024: extended header without its entry"},
        {"long name at the very end", TarBuilder().gnu_long('L', "name").bytes(),
         "tar archive ends after an extended header"},
        {"long name past the end",
         TarBuilder().entry({.name = "././@LongLink", .type = 'L', .size = 5000}, "x").bytes(),
         "tar header at offset 0: extended header runs past the end"},
        {"huge extended header",
         TarBuilder()
             .entry({.name = "h", .type = 'x', .size = 2 << 20}, std::string(2 << 20, 'a'))
             .finish(),
         "tar header at offset 0: extended header too large"},
        {"pax record length too long",
         TarBuilder()
             .entry({.name = "h", .type = 'x', .size = 12}, "99 path=abc\n")
             .file("a", "1")
             .finish(),
         "tar header at offset 0: malformed extended header record"},
        {"pax record length too short",
         TarBuilder()
             .entry({.name = "h", .type = 'x', .size = 12}, "3 path=abcd\n")
             .file("a", "1")
             .finish(),
         "tar header at offset 0: malformed extended header record"},
        {"pax record without '='",
         TarBuilder()
             .entry({.name = "h", .type = 'x', .size = 11}, "11 pathabc\n")
             .file("a", "1")
             .finish(),
         "tar header at offset 0: malformed extended header record"},
        {"pax record without a length",
         TarBuilder()
             .entry({.name = "h", .type = 'x', .size = 9}, "path=abc\n")
             .file("a", "1")
             .finish(),
         "tar header at offset 0: malformed extended header record"},
        {"pax path with a NUL byte",
         TarBuilder()
             .entry({.name = "h", .type = 'x', .size = 12}, nul_path)
             .file("a", "1")
             .finish(),
         "tar header at offset 0: extended header path holds a NUL byte"},
        {"pax size not a number", TarBuilder().pax({{"size", "12a"}}).file("a", "1").finish(),
         "tar header at offset 0: invalid extended header size"},
        {"pax size past the end", TarBuilder().pax({{"size", "99999999"}}).file("a", "1").finish(),
         "tar entry at offset 0: data runs past the end of the archive"},
        {"global header record malformed",
         TarBuilder().entry({.name = "g", .type = 'g', .size = 4}, "junk").file("a", "1").finish(),
         "tar header at offset 0: malformed extended header record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(list(c.tar).error, c.error);
    }
}

TEST(TarReader, SurvivesRandomDamageWithoutReadingOutOfBounds) {
    const auto good = TarBuilder()
                          .pax({{"path", "p"}, {"size", "700"}})
                          .entry({.name = "x", .size = 0}, std::string(700, 'd'))
                          .gnu_long('L', "long")
                          .file("f", "data")
                          .directory("d")
                          .finish();
    // Three noise bytes per round pick the damaged positions. The byte written is taken one place
    // further on, and its index wraps: the last hit of the last round is 3999 * 3 + 2 + 1 = 12000,
    // which becomes 0. A fixed seed keeps the damage the same on each run.
    const auto noise = kivo::test::noise(4000 * 3, 7);
    for (std::size_t round = 0; round < 4000; ++round) {
        auto tar = good;
        for (int hit = 0; hit < 3; ++hit) {
            const auto at = noise[round * 3 + hit] * 17 % tar.size();
            tar[at] = noise[(round * 3 + hit + 1) % noise.size()];
        }
        // Every fifth round also cuts the archive short, possibly down to nothing, so damaged
        // headers meet missing data too.
        if (round % 5 == 0)
            tar.resize(noise[round] * 13 % tar.size());
        Reader reader(tar);
        // The step limit keeps a damaged header from making the test loop without end. An error or
        // a normal end are both fine here; what counts is where the data lies.
        for (int steps = 0; steps < 100; ++steps) {
            auto entry = reader.next();
            if (!entry || !*entry)
                break;
            const auto data = reader.data(**entry);
            // An empty span may carry any pointer, so the bounds are checked for spans that hold
            // bytes.
            if (!data.empty()) {
                ASSERT_GE(data.data(), tar.data());
                ASSERT_LE(data.data() + data.size(), tar.data() + tar.size());
            }
        }
    }
}

// A source that hands out a few bytes at a time, as a decompressor's buffer may.
class Trickle final : public kivo::tar::Source {
  public:
    // Keeps a view, not a copy: the bytes must outlive the source.
    explicit Trickle(std::span<const std::uint8_t> rest) : rest_(rest) {}
    kivo::Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // Seven does not divide 512, so blocks straddle reads: a 512-byte header takes at least 74
        // of them, 73 * 7 = 511 and one byte more. Zero is returned once the bytes have run out.
        const std::size_t n = std::min({out.size(), rest_.size(), std::size_t{7}});
        std::copy_n(rest_.begin(), n, out.begin());
        rest_ = rest_.subspan(n);
        return n;
    }
    kivo::Result<std::uint64_t> skip(std::uint64_t count) override {
        // The minimum is taken in 64 bits before narrowing, and the returned count is smaller than
        // the one asked for when the bytes run out, which lets the caller notice a cut archive.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, rest_.size()));
        rest_ = rest_.subspan(n);
        return n;
    }

  private:
    std::span<const std::uint8_t> rest_;
};

TEST(TarStream, ReadsFromASourceWhatTheReaderReadsInMemory) {
    const auto good = TarBuilder()
                          .pax({{"path", "p"}, {"size", "700"}})
                          .entry({.name = "x", .size = 0}, std::string(700, 'd'))
                          .gnu_long('L', "long")
                          .file("f", "data")
                          .directory("d")
                          .finish();
    // In the good archive the first entry's data runs from 1536 to 2236. The cuts at 1700 and 2100
    // therefore fall inside its first and its second data block, leaving 164 and 564 bytes. The
    // last two archives fail after data that is too short and at a lone zero block.
    const std::vector<std::vector<std::uint8_t>> tars = {
        good,
        {good.begin(), good.begin() + 1700},
        {good.begin(), good.begin() + 2100},
        TarBuilder().entry({.name = "big", .size = 100000}, "only this").bytes(),
        TarBuilder().file("a", "1").zero_blocks(1).file("b", "2").finish(),
    };
    for (std::size_t i = 0; i < tars.size(); ++i) {
        SCOPED_TRACE(i);
        // What the in-memory reader delivers, and the error it ends with, is what the stream is
        // held to.
        const Listing expected = list(tars[i]);
        Reader reader(tars[i]);
        Trickle source(tars[i]);
        kivo::tar::Stream stream(source);
        std::size_t at = 0;
        for (;; ++at) {
            auto entry = stream.next();
            if (!entry) {
                EXPECT_EQ(entry.error().display(), expected.error);
                break;
            }
            if (!*entry)
                break;
            ASSERT_LT(at, expected.entries.size());
            EXPECT_EQ((*entry)->path, expected.entries[at].path);
            EXPECT_EQ((*entry)->offset, expected.entries[at].offset);
            // Data read in small pieces, and only part of it for every other entry.
            std::string data;
            std::vector<std::uint8_t> buffer(5);
            // Even entries are read to their full size. Odd ones stop once three bytes have come,
            // so next() has to pass over whatever data and padding is left.
            while (data.size() < (at % 2 == 0 ? (*entry)->size : 3)) {
                const auto got = stream.read(buffer);
                ASSERT_TRUE(got);
                // A cut archive yields zero bytes before the claimed size is reached. Without this
                // break the loop would not end; the error itself is expected from the following
                // next().
                if (*got == 0)
                    break;
                data.append(buffer.begin(), buffer.begin() + static_cast<long>(*got));
            }
            // Compares just the part that was read, since odd entries may stop early.
            const auto whole = text(reader.data(expected.entries[at]));
            EXPECT_EQ(data, whole.substr(0, data.size()));
        }
        // Holds for both ways out of the loop: the stream must not stop before the reader did.
        EXPECT_EQ(at, expected.entries.size());
    }
}

}  // namespace
