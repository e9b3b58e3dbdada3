/*
 * Checks kivo::gzip from both sides: compressed data is built in memory, sometimes damaged at a
 * chosen byte, then read back and compared with the plain bytes or the expected error text. Two
 * readers are held to the same results: decompress, which takes the whole input and a cap on the
 * output, and Stream, which is read piece by piece until it returns 0 or an error. The
 * sync-flushed deflate functions and the CRC-32 are checked directly. Tests share no state, but
 * the first one needs a gzip command on the machine.
 */
#include "../support/files.hpp"
#include "../support/temp_dir.hpp"
#include "kivo/gzip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace gzip = kivo::gzip;
using Bytes = std::vector<std::uint8_t>;

// Takes the first part by value, so the caller's vector stays unchanged and a temporary, as in
// nested calls, is moved in rather than copied.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. With -n, gzip leaves the file name and time out of the header, so the
// output does not depend on them.
Bytes system_gzip(const kivo::test::TempDir& dir, const Bytes& data) {
    kivo::test::write_bytes(dir / "plain", data);
    EXPECT_TRUE(kivo::test::run("gzip -n -6 -c " + (dir / "plain").string() + " > " +
                                (dir / "plain.gz").string()));
    return kivo::test::read_bytes(dir / "plain.gz");
}

TEST(Gzip, ReadsWhatGzipWritesAndGzipReadsWhatWeWrite) {
    kivo::test::TempDir dir;
    const auto data = concat(kivo::test::noise(300000, 3), Bytes(500000, 'z'));

    const auto theirs = system_gzip(dir, data);
    // The cap equals the plain size, 800000 bytes. Meeting it exactly must not count as going
    // over, hence the check of over_cap.
    const auto read = gzip::decompress(theirs, data.size());
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_FALSE(read->over_cap);
    EXPECT_EQ(read->bytes, data);

    const auto ours = gzip::compress(data, 1);
    ASSERT_TRUE(ours);
    kivo::test::write_bytes(dir / "ours.gz", *ours);
    ASSERT_TRUE(kivo::test::run("gzip -d -c " + (dir / "ours.gz").string() + " > " +
                                (dir / "ours").string()));
    EXPECT_EQ(kivo::test::read_bytes(dir / "ours"), data);
}

TEST(Gzip, ReadsConcatenatedMembersAndIgnoresZeroPadding) {
    // Dereferencing without a check relies on compress succeeding on such small input.
    const auto first = *gzip::compress(kivo::test::bytes_of("first "));
    const auto second = *gzip::compress(kivo::test::bytes_of("second"));
    const auto read = gzip::decompress(concat(concat(first, second), Bytes(100, 0)), 1000);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), "first second");

    // Only the last member's size is announced: the buffer fills up before the data ends and
    // must grow with nothing lost at the seam.
    const auto large = kivo::test::noise(300000, 4);
    const auto whole = concat(large, kivo::test::bytes_of("tail"));
    // The trailer at the very end announces 4 bytes while 300004 come out, still below the cap of
    // 1048576.
    const auto grown = gzip::decompress(
        concat(*gzip::compress(large), *gzip::compress(kivo::test::bytes_of("tail"))), 1 << 20);
    ASSERT_TRUE(grown) << grown.error().display();
    EXPECT_FALSE(grown->over_cap);
    EXPECT_EQ(grown->bytes, whole);
}

TEST(Gzip, RefusesDamagedData) {
    const auto good = *gzip::compress(kivo::test::noise(5000, 9));
    auto bad_crc = good;
    // A gzip member ends with eight bytes: the CRC-32 in the first four, the plain length in the
    // last four, both low byte first. Counted from the end, 8 to 5 are the CRC, so 6 hits it and
    // leaves the length intact.
    bad_crc[bad_crc.size() - 6] ^= 1;
    auto bad_length = good;
    // Two from the end lies in the length field, so the CRC still matches and the length alone is
    // wrong.
    bad_length[bad_length.size() - 2] ^= 1;
    auto bad_data = good;
    // Flips a byte in the middle of the deflate data. Where the decoder notices depends on the
    // bytes, so this input stays out of the table and just the error type is checked.
    bad_data[good.size() / 2] ^= 0xff;
    const struct {
        const char* name;
        Bytes data;
        const char* error;
    } cases[] = {
        {"empty", {}, "invalid gzip data: the data ends unexpectedly"},
        {"truncated", Bytes(good.begin(), good.end() - 9),
         "invalid gzip data: the data ends unexpectedly"},
        {"not gzip", kivo::test::bytes_of("plain text, not gzip"),
         "invalid gzip data: incorrect header check"},
        {"wrong crc", bad_crc, "invalid gzip data: incorrect data check"},
        {"wrong length", bad_length, "invalid gzip data: incorrect length check"},
        {"trailing garbage", concat(good, kivo::test::bytes_of("junk")),
         "invalid gzip data: unexpected data after the end at offset "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = gzip::decompress(c.data, 1 << 20);
        // A failed ASSERT leaves the whole test, so the cases after it do not run. It must come
        // first, as error() is read next.
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().is<kivo::Error::Io>());
        // Compares the beginning of the text because the trailing garbage message goes on with an
        // offset that depends on the compressed size.
        EXPECT_TRUE(read.error().display().starts_with(c.error)) << read.error().display();
    }
    const auto damaged = gzip::decompress(bad_data, 1 << 20);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().is<kivo::Error::Io>());
}

TEST(Gzip, StopsAtTheCapWithoutHoldingMore) {
    const Bytes data(1 << 20, 'a');
    const auto packed = *gzip::compress(data, 9);
    const struct {
        std::size_t cap;
        bool over;
    } cases[] = {
        {data.size(), false}, {data.size() + 1, false}, {data.size() - 1, true}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        const auto read = gzip::decompress(packed, c.cap);
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(read->over_cap, c.over);
        // With 1048576 bytes of data, a cap one lower gives 1048575 bytes and a cap one higher
        // gives the full 1048576.
        EXPECT_EQ(read->bytes.size(), std::min(c.cap, data.size()));
        EXPECT_LE(read->bytes.capacity(), std::max(c.cap, data.size()));
    }
    // An empty gzip member holds nothing, which fits any cap.
    const auto empty = gzip::decompress(*gzip::compress({}), 0);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->over_cap);
}

TEST(Gzip, ABombCostsNoMoreThanTheCap) {
    // 32 MiB of zeros in about 32 KiB, twice over as two members.
    const auto member = *gzip::compress(Bytes(32 << 20, 0), 9);
    const auto bomb = concat(member, member);
    // The cap is 3145728 bytes against 64 MiB of plain data, so reading has to stop inside the
    // first member.
    const std::size_t cap = 3 << 20;
    const auto read = gzip::decompress(bomb, cap);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->over_cap);
    EXPECT_EQ(read->bytes.size(), cap);
    // Capacity is checked as well as size: growing the buffer by doubling past the cap would pass
    // the size check and still use more memory.
    EXPECT_LE(read->bytes.capacity(), cap);
}

TEST(Gzip, RawSyncFlushedDeflateEndsOnTheFlushMarker) {
    for (const auto& input : {Bytes{}, kivo::test::bytes_of("abc"), kivo::test::noise(100000, 5)}) {
        // The last argument limits the output. It leaves an eighth of the input plus 128 bytes
        // spare, which gives 128 for the empty input and 112628 for the 100000 bytes of noise.
        const auto out = gzip::deflate_sync(input, 1, input.size() + input.size() / 8 + 128);
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->consumed);
        // Guards the next line, where end() - 4 on a shorter vector would be undefined.
        ASSERT_GE(out->bytes.size(), 4u);
        // A sync flush ends with an empty stored block: length 0 as two bytes, then its complement
        // 0xffff. This puts the end on a byte boundary.
        EXPECT_EQ(Bytes(out->bytes.end() - 4, out->bytes.end()), (Bytes{0, 0, 0xff, 0xff}));
    }
    // Too little room: the input is not all consumed.
    const auto cramped = gzip::deflate_sync(kivo::test::noise(100000, 5), 1, 1000);
    ASSERT_TRUE(cramped);
    EXPECT_FALSE(cramped->consumed);
    EXPECT_LE(cramped->bytes.size(), 1000u);
}

TEST(Gzip, Crc32MatchesTheCheckValue) {
    EXPECT_EQ(gzip::crc32(kivo::test::bytes_of("123456789")), 0xcbf43926u);
    // The second argument carries on from an earlier checksum, so "1234" followed by "56789" must
    // give the same value as the nine digits at once.
    EXPECT_EQ(gzip::crc32(kivo::test::bytes_of("56789"), gzip::crc32(kivo::test::bytes_of("1234"))),
              0xcbf43926u);
    EXPECT_EQ(gzip::crc32({}), 0u);
}

TEST(Gzip, AStreamReadInSmallPiecesGivesWhatDecompressGives) {
    // One member holds 160000 plain bytes and two hold 320000. A cap of 200000 therefore stops
    // 40000 bytes into the second member, while 160000 ends exactly with the first.
    const auto one = *gzip::compress(concat(kivo::test::noise(70000, 9), Bytes(90000, 'q')), 6);
    const auto two = concat(one, concat(one, Bytes(300, 0)));
    auto crc_damaged = one;
    crc_damaged[crc_damaged.size() - 6] ^= 1;
    const struct {
        const char* name;
        Bytes data;
        std::size_t cap;
    } cases[] = {
        {"one member", one, 1 << 20},
        {"two members and padding", two, 1 << 20},
        {"cut at the cap", two, 200000},
        {"cap exactly met", one, 160000},
        {"damaged check value", crc_damaged, 1 << 20},
        {"cut short", Bytes(one.begin(), one.end() - 9), 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = gzip::decompress(c.data, c.cap);
        gzip::Stream stream(c.data, c.cap);
        Bytes pieces;
        // None of the plain sizes or caps that end a read here is a multiple of 4093, so reads do
        // not line up with the member ends.
        Bytes buffer(4093);
        kivo::Result<std::size_t> got = 0;
        // Ends on an error or on a successful read of 0 bytes. Either way got keeps the last
        // result, which the checks below use to tell the two apart.
        while ((got = stream.read(buffer)) && *got > 0)
            pieces.insert(pieces.end(), buffer.begin(), buffer.begin() + *got);
        ASSERT_EQ(whole.has_value(), got.has_value());
        if (!whole) {
            EXPECT_EQ(got.error().display(), whole.error().display());
            // An error must stick: reading again after a failure gives the same message instead of
            // more data or a clean end.
            EXPECT_EQ(stream.read(buffer).error().display(), whole.error().display());
            continue;
        }
        EXPECT_EQ(pieces, whole->bytes);
        EXPECT_EQ(stream.over_cap(), whole->over_cap);
    }
}

// Everything a stream gives for `data` read `piece` bytes at a time, and how it ended.
struct Pieces {
    Bytes bytes;
    // Ends as 0 when the stream finished cleanly, or holds the error that stopped it. Bytes read
    // before an error stay in the bytes field.
    kivo::Result<std::size_t> last = 0;
    bool over_cap = false;
};

Pieces read_in_pieces(const Bytes& data, std::size_t cap, std::size_t piece) {
    gzip::Stream stream(data, cap);
    Pieces out;
    Bytes buffer(piece);
    while ((out.last = stream.read(buffer)) && *out.last > 0)
        out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + *out.last);
    // Asked after the last read, since whether data remains past the cap is not settled until
    // then.
    out.over_cap = stream.over_cap();
    return out;
}

// A member with every optional header field but the header check value.
Bytes member_with_header_fields(std::string_view text) {
    const auto plain = *gzip::compress(kivo::test::bytes_of(text));
    // The flags announce an extra field, a name and a comment, and the format fixes that order.
    // After the ten fixed bytes come 3, 0, the length of the extra field with its low byte first,
    // and then its three bytes.
    Bytes out = {0x1f, 0x8b, 8, 0x04 | 0x08 | 0x10, 0, 0, 0, 0, 0, 3, 3, 0, 'x', 'y', 'z'};
    // The added 1 copies the terminating zero too, which is how a reader finds the end of the name
    // and of the comment.
    for (const char* field : {"name.tar", "a comment"})
        out.insert(out.end(), field, field + std::char_traits<char>::length(field) + 1);
    // Skips the plain ten-byte header and keeps the deflate data and trailer. The trailer stays
    // valid because its CRC and length cover the plain data, not the header.
    out.insert(out.end(), plain.begin() + 10, plain.end());
    return out;
}

TEST(Gzip, EveryCapAndEveryReadSizeGiveTheSameBytes) {
    const Bytes whole = kivo::test::bytes_of("first second");
    const auto data = concat(concat(member_with_header_fields("first "),
                                    *gzip::compress(kivo::test::bytes_of("second"))),
                             Bytes(7, 0));
    // Runs from 0 to 13 for 12 plain bytes. Cap 6 falls exactly between the two members and must
    // still report over_cap, while 12 and 13 must not.
    for (std::size_t cap = 0; cap <= whole.size() + 1; ++cap) {
        for (const std::size_t piece : {1, 2, 5, 4096}) {
            SCOPED_TRACE("cap " + std::to_string(cap) + ", pieces of " + std::to_string(piece));
            const auto read = read_in_pieces(data, cap, piece);
            ASSERT_TRUE(read.last) << read.last.error().display();
            EXPECT_EQ(read.bytes,
                      Bytes(whole.begin(), whole.begin() + std::min(cap, whole.size())));
            EXPECT_EQ(read.over_cap, cap < whole.size());
        }
        const auto at_once = gzip::decompress(data, cap);
        ASSERT_TRUE(at_once);
        EXPECT_EQ(at_once->over_cap, cap < whole.size());
        EXPECT_EQ(at_once->bytes.size(), std::min(cap, whole.size()));
    }
}

TEST(Gzip, HeadersAndDamageFoundLateAreReportedInTheSameWords) {
    const auto plain = concat(kivo::test::noise(150000, 4), Bytes(150000, 'w'));
    const auto good = *gzip::compress(plain);
    // Deflate data and trailer without the ten-byte header, so that with_header can put another
    // header in front of the same content.
    const auto body = Bytes(good.begin() + 10, good.end());
    const auto with_header = [&](Bytes header) { return concat(std::move(header), body); };
    // The header check value is the low 16 bits of the header's CRC-32.
    Bytes checked_header = {0x1f, 0x8b, 8, 0x02, 0, 0, 0, 0, 0, 3};
    // Must be computed while the vector holds just the ten fixed bytes, before the check value
    // itself is appended. The flag 0x02 in them announces that value.
    const auto header_crc = gzip::crc32(checked_header);
    checked_header.push_back(static_cast<std::uint8_t>(header_crc));
    checked_header.push_back(static_cast<std::uint8_t>(header_crc >> 8));
    auto wrong_header_crc = checked_header;
    wrong_header_crc.back() ^= 1;
    auto damaged_late = concat(good, good);
    // Lands three quarters into the second member, so the first one has been read whole before the
    // damage is met.
    damaged_late[good.size() + good.size() * 3 / 4] ^= 0x55;
    auto bad_second_length = concat(good, good);
    bad_second_length[bad_second_length.size() - 1] ^= 1;

    const struct {
        const char* name;
        Bytes data;
        const char* error;  // nullptr: reads as `plain` (once per member)
    } cases[] = {
        {"header check value", with_header(checked_header), nullptr},
        {"wrong header check value", with_header(wrong_header_crc),
         "invalid gzip data: header crc mismatch"},
        {"reserved flag", with_header({0x1f, 0x8b, 8, 0x20, 0, 0, 0, 0, 0, 3}),
         "invalid gzip data: unknown header flags set"},
        {"not deflate", with_header({0x1f, 0x8b, 7, 0, 0, 0, 0, 0, 0, 3}),
         "invalid gzip data: unknown compression method"},
        {"cut in the header", Bytes(good.begin(), good.begin() + 6),
         "invalid gzip data: the data ends unexpectedly"},
        {"trailer cut by one byte", Bytes(good.begin(), good.end() - 1),
         "invalid gzip data: the data ends unexpectedly"},
        {"trailer cut by eight bytes", Bytes(good.begin(), good.end() - 8),
         "invalid gzip data: the data ends unexpectedly"},
        {"damage in the second member", damaged_late, "invalid gzip data: "},
        {"wrong length of the second member", bad_second_length,
         "invalid gzip data: incorrect length check"},
        {"a lone byte after the member", concat(good, {0x1f}),
         "invalid gzip data: unexpected data after the end at offset "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cap of 1048576 lies above the 600000 bytes that two members give, so it cannot end
        // the reading before the damage is reached.
        const auto whole = gzip::decompress(c.data, 1 << 20);
        const auto pieces = read_in_pieces(c.data, 1 << 20, 4093);
        if (c.error == nullptr) {
            ASSERT_TRUE(whole) << whole.error().display();
            EXPECT_EQ(whole->bytes, plain);
            ASSERT_TRUE(pieces.last);
            EXPECT_EQ(pieces.bytes, plain);
            continue;
        }
        ASSERT_FALSE(whole);
        EXPECT_TRUE(whole.error().is<kivo::Error::Io>());
        EXPECT_TRUE(whole.error().display().starts_with(c.error)) << whole.error().display();
        ASSERT_FALSE(pieces.last);
        // Both readers must fail with identical text, including the offset where one is named.
        EXPECT_EQ(pieces.last.error().display(), whole.error().display());
    }
    // The offset named is where the unexpected data starts.
    EXPECT_EQ(gzip::decompress(concat(good, {0x1f}), 1 << 20).error().display(),
              "invalid gzip data: unexpected data after the end at offset " +
                  std::to_string(good.size()));
}

TEST(Gzip, DamageBeyondTheCapIsNotLookedAt) {
    // The check value is only reached past the cap: the data is too large, not damaged.
    const auto plain = concat(kivo::test::noise(40000, 8), Bytes(30000, 'c'));
    auto damaged = *gzip::compress(plain);
    damaged[damaged.size() - 6] ^= 1;
    // The last size, 65536, is still below the 69999 bytes allowed, so even the largest buffer
    // needs more than one read.
    for (const std::size_t piece : {1, 583, 1 << 16}) {
        SCOPED_TRACE(piece);
        const auto read = read_in_pieces(damaged, plain.size() - 1, piece);
        ASSERT_TRUE(read.last) << read.last.error().display();
        EXPECT_TRUE(read.over_cap);
        EXPECT_EQ(read.bytes, Bytes(plain.begin(), plain.end() - 1));
    }
    const auto whole = gzip::decompress(damaged, plain.size() - 1);
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_TRUE(whole->over_cap);
    // One more byte of cap, 70000 instead of 69999, lets the reader reach the end of the data and
    // check the trailer, so the same input now fails.
    EXPECT_EQ(gzip::decompress(damaged, plain.size()).error().display(),
              "invalid gzip data: incorrect data check");
}

TEST(Gzip, FastSyncFlushedDeflateIsReproducibleOnEveryThread) {
    const auto input = concat(kivo::test::noise(300000, 6), Bytes(200000, 'k'));
    const auto here = gzip::deflate_sync_fast(input, input.size() + input.size() / 8 + 128);
    ASSERT_TRUE(here);
    EXPECT_TRUE(here->consumed);
    EXPECT_EQ(Bytes(here->bytes.end() - 4, here->bytes.end()), (Bytes{0, 0, 0xff, 0xff}));
    Bytes there;
    // The lambda writes to there by reference, so the join must come before the comparison below.
    std::thread([&] {
        // A thread whose compressor has worked on other data first.
        (void)gzip::deflate_sync_fast(kivo::test::noise(70000, 1), 100000);
        there = gzip::deflate_sync_fast(input, input.size() + input.size() / 8 + 128)->bytes;
    }).join();
    EXPECT_EQ(there, here->bytes);

    // Noise of 100000 bytes does not fit in 1000, which must show as consumed being false on a
    // successful result, not as an error.
    const auto cramped = gzip::deflate_sync_fast(kivo::test::noise(100000, 5), 1000);
    ASSERT_TRUE(cramped);
    EXPECT_FALSE(cramped->consumed);
    EXPECT_LE(cramped->bytes.size(), 1000u);
}

}  // namespace
