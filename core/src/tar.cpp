/*
 * Walks a tar archive entry by entry and hands out each entry's header fields and data.
 * Stream::next() first skips what the caller left unread of the current entry, then read_entry()
 * reads headers, gathering the values of extended ones until an ordinary header completes the
 * entry. Stream::read() then delivers that entry's data, up to the following next(). The first
 * failure is stored and returned again by later calls, while a proper end gives an empty optional.
 * Reader instead looks up data by offset in an archive held in memory.
 */
#include "kivo/tar.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::tar {
namespace {

using Block = std::span<const std::uint8_t, block_size>;

// Header field positions and widths.
constexpr std::size_t name_at = 0, name_len = 100;
constexpr std::size_t mode_at = 100, mode_len = 8;
constexpr std::size_t size_at = 124, size_len = 12;
constexpr std::size_t checksum_at = 148, checksum_len = 8;
constexpr std::size_t typeflag_at = 156;
constexpr std::size_t link_at = 157, link_len = 100;
constexpr std::size_t magic_at = 257;
constexpr std::size_t prefix_at = 345, prefix_len = 155;

/// Long names and extended headers are small; anything larger is hostile.
constexpr std::uint64_t metadata_limit = 1 << 20;

// `offset` is where the faulty header starts, giving for example "tar header at offset 1024: bad
// checksum".
Error malformed(std::uint64_t offset, std::string_view what) {
    return Error::malformed("tar header at offset " + std::to_string(offset) + ": " +
                            std::string(what));
}

// True for an empty span as well, which the end-of-archive test in read_entry() relies on.
bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

/// A NUL-terminated text field (the whole field when it has no NUL).
std::string text_field(Block block, std::size_t at, std::size_t len) {
    const auto* begin = reinterpret_cast<const char*>(block.data() + at);
    const auto* end = std::find(begin, begin + len, '\0');
    return std::string(begin, end);
}

/// A numeric field: octal text (leading spaces, ended by a space or NUL) or GNU base-256
/// (high bit of the first byte set). Empty fields read as 0.
std::optional<std::uint64_t> number_field(Block block, std::size_t at, std::size_t len) {
    const auto field = block.subspan(at, len);
    // The top bit marks base-256, the next one is the sign, and the other six bits begin the
    // number. A size field of 0x80, six zero bytes, then 02 00 00 00 00 reads as 8589934592, the
    // first size too large for eleven octal digits.
    if (field[0] & 0x80) {
        // Base-256: big-endian two's complement; negative values are refused.
        if (field[0] & 0x40)
            return std::nullopt;
        std::uint64_t value = field[0] & 0x3f;
        for (std::size_t i = 1; i < len; ++i) {
            // Tested before the shift: if any of the top eight bits is in use, shifting would
            // silently lose it.
            if (value > (std::numeric_limits<std::uint64_t>::max() >> 8))
                return std::nullopt;
            value = (value << 8) | field[i];
        }
        return value;
    }
    std::size_t i = 0;
    while (i < len && field[i] == ' ')
        ++i;
    // Takes three bits per digit: "0000644" gives 6 * 64 + 4 * 8 + 4 = 420. A field of only spaces
    // or NULs has no digits and stays 0.
    std::uint64_t value = 0;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 3))
            return std::nullopt;
        value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
    }
    // Only terminators may follow the digits.
    for (; i < len; ++i) {
        // Keeps text such as "0128" from passing as octal 12, since the digit loop stops at the 8.
        if (field[i] != ' ' && field[i] != '\0')
            return std::nullopt;
    }
    return value;
}

/// Some old writers summed signed bytes; both sums are accepted, as other readers do.
bool checksum_ok(Block block) {
    const auto stored = number_field(block, checksum_at, checksum_len);
    if (!stored)
        return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < block_size; ++i) {
        // The checksum field counts as eight spaces, because that is what it holds while a writer
        // computes the sum.
        const std::uint8_t byte =
            (i >= checksum_at && i < checksum_at + checksum_len) ? ' ' : block[i];
        unsigned_sum += byte;
        // The two sums differ only if the header holds bytes of 0x80 or more: 0xC3 adds 195 to one
        // and -61 to the other.
        signed_sum += static_cast<std::int8_t>(byte);
    }
    return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// A NUL flag is how archives from before POSIX mark a regular file. Flags that end up as Other can
// still be told apart by the raw flag kept in the entry.
Type type_of(char flag) {
    switch (flag) {
    case '0':
    case '\0':
        return Type::File;
    case '1':
        return Type::HardLink;
    case '2':
        return Type::Symlink;
    case '3':
        return Type::CharDevice;
    case '4':
        return Type::BlockDevice;
    case '5':
        return Type::Directory;
    case '6':
        return Type::Fifo;
    default:
        return Type::Other;
    }
}

/// Values an extended header sets for the entry that follows it.
struct Pending {
    // GNU and PAX values are kept apart so that PAX wins whichever header came first. One Pending
    // serves a single read_entry() call, so nothing carries over to a later entry.
    std::optional<std::string> long_name;
    std::optional<std::string> long_link;
    std::optional<std::string> pax_path;
    std::optional<std::string> pax_link;
    std::optional<std::uint64_t> pax_size;

    // Tells whether an entry is still owed when the archive ends. A value that is set but empty
    // counts too.
    [[nodiscard]] bool any() const {
        return long_name || long_link || pax_path || pax_link || pax_size;
    }
};

// Accepts digits only, so signs, spaces and empty text are refused.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a final 5
        // gives exactly the 64-bit maximum and passes, while a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

/// Parses PAX records ("LENGTH KEY=VALUE\n", LENGTH counting the whole record). Values of a
/// global header are checked but not applied: no writer we know uses them for names.
Result<void> apply_pax(std::string_view records, bool global, std::uint64_t offset,
                       Pending& pending) {
    while (!records.empty()) {
        const auto space = records.find(' ');
        // Twenty digits are the most a 64-bit number can have, so a space found further on cannot
        // end a valid length.
        if (space == std::string_view::npos || space == 0 || space > 20)
            return std::unexpected(malformed(offset, "malformed extended header record"));
        const auto length = decimal(records.substr(0, space));
        // The record must cover its digits, the space and at least one more byte, or the
        // subtraction for `body` below would wrap. It must also end within the data.
        if (!length || *length <= space + 1 || *length > records.size())
            return std::unexpected(malformed(offset, "malformed extended header record"));
        const auto record = records.substr(0, *length);
        records.remove_prefix(*length);
        if (record.back() != '\n')
            return std::unexpected(malformed(offset, "malformed extended header record"));
        // Drops the length, the space and the newline. For "12 path=a/b\n" the space is at 2, so
        // the body starts at 3 and has 12 - 2 - 2 = 8 characters: "path=a/b".
        const auto body = record.substr(space + 1, record.size() - space - 2);
        // Splits at the first "=", so a value may itself contain that character.
        const auto equals = body.find('=');
        if (equals == std::string_view::npos || equals == 0)
            return std::unexpected(malformed(offset, "malformed extended header record"));
        const auto key = body.substr(0, equals);
        const auto value = body.substr(equals + 1);
        // Functions that take C strings would stop at the NUL and so use a shorter path than the
        // one reported here.
        if ((key == "path" || key == "linkpath") && value.find('\0') != std::string_view::npos)
            return std::unexpected(malformed(offset, "extended header path holds a NUL byte"));
        std::optional<std::uint64_t> size;
        // An empty size leaves `size` unset, which clears an earlier setting below. When a key is
        // repeated, the last record wins; other keys are checked for form and then ignored.
        if (key == "size" && !value.empty()) {
            size = decimal(value);
            if (!size)
                return std::unexpected(malformed(offset, "invalid extended header size"));
        }
        if (global)
            continue;
        // An empty value removes an earlier setting, as the format defines.
        if (key == "path")
            pending.pax_path = value.empty() ? std::nullopt : std::optional<std::string>(value);
        else if (key == "linkpath")
            pending.pax_link = value.empty() ? std::nullopt : std::optional<std::string>(value);
        else if (key == "size")
            pending.pax_size = size;
    }
    return {};
}

}  // namespace

// Returns 0 for a non-empty `out` only when nothing is left, which Stream::fill() takes as the end
// of the archive.
Result<std::size_t> Reader::Memory::read(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), rest_.size());
    std::copy_n(rest_.begin(), n, out.begin());
    rest_ = rest_.subspan(n);
    return n;
}

Result<std::uint64_t> Reader::Memory::skip(std::uint64_t count) {
    // The minimum is taken in 64 bits before narrowing, so a huge count is not cut down where
    // size_t is smaller.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, rest_.size()));
    rest_ = rest_.subspan(n);
    return n;
}

// Compares by subtraction because offset + size could wrap for a very large size field. The offset
// test comes first and keeps the subtraction from going below zero.
bool Reader::complete(const Entry& entry) const noexcept {
    return entry.offset <= tar_.size() && entry.size <= tar_.size() - entry.offset;
}

// For a truncated archive this gives the part that is there; complete() tells whether that is
// everything. The span points into the archive's own bytes and copies nothing.
std::span<const std::uint8_t> Reader::data(const Entry& entry) const noexcept {
    if (entry.offset >= tar_.size())
        return {};
    return tar_.subspan(entry.offset,
                        std::min<std::uint64_t>(entry.size, tar_.size() - entry.offset));
}

Error Stream::fail(Error error) {
    failure_ = error;
    return error;
}

// Repeats short reads until `out` is full, so a smaller result means the source has ended. An
// empty `out` returns 0 without touching the source.
Result<std::size_t> Stream::fill(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const std::size_t got = KIVO_TRY(source_.read(out.subspan(filled)));
        if (got == 0)
            break;
        filled += got;
    }
    position_ += filled;
    return filled;
}

Result<std::uint64_t> Stream::skip(std::uint64_t count) {
    const std::uint64_t skipped = KIVO_TRY(source_.skip(count));
    position_ += skipped;
    return skipped;
}

Result<std::optional<Entry>> Stream::next() {
    // After a failure the position within the archive can no longer be relied on, so the stored
    // error is returned instead of reading on.
    if (failure_)
        return std::unexpected(*failure_);
    if (ended_)
        return std::optional<Entry>();
    if (data_left_ > 0 || padding_ > 0) {
        auto skipped = skip(data_left_);
        if (!skipped)
            return std::unexpected(fail(std::move(skipped).error()));
        // A short skip means that the archive stops inside this entry's data. The offset reported
        // is that of the entry's first header.
        if (*skipped < data_left_) {
            return std::unexpected(
                fail(Error::malformed("tar entry at offset " + std::to_string(entry_at_) +
                                      ": data runs past the end of the archive")));
        }
        data_left_ = 0;
        // Padding cut short is the archive's end, which the next header read reports.
        auto padded = skip(std::exchange(padding_, 0));
        if (!padded)
            return std::unexpected(fail(std::move(padded).error()));
    }
    auto entry = read_entry();
    if (!entry)
        return std::unexpected(fail(std::move(entry).error()));
    return entry;
}

Result<std::size_t> Stream::read(std::span<std::uint8_t> out) {
    if (failure_)
        return std::unexpected(*failure_);
    // Limits the read to this entry, so it cannot run into the padding or the next header. Once
    // the data is used up the result is 0.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), data_left_));
    auto got = fill(out.first(want));
    if (!got)
        return std::unexpected(fail(std::move(got).error()));
    // If the archive ends early, the count comes out short and data_left_ stays above zero; the
    // following next() then reports the truncation.
    data_left_ -= *got;
    return *got;
}

Result<std::optional<Entry>> Stream::read_entry() {
    Pending pending;
    // Stays at the first header of the group, while `at` moves on with each header and serves the
    // error messages.
    const std::uint64_t first = position_;
    std::array<std::uint8_t, block_size> header{};
    for (;;) {
        const std::uint64_t at = position_;
        const std::size_t got = KIVO_TRY(fill(header));
        // Running out exactly between blocks is still an error, since a complete archive ends with
        // a zero block, handled below.
        if (got == 0) {
            return std::unexpected(
                Error::malformed(pending.any() ? "tar archive ends after an extended header"
                                               : "tar archive ends without its "
                                                 "end-of-archive blocks"));
        }
        if (got < block_size)
            return std::unexpected(malformed(at, "truncated header"));
        const Block block(header);

        // Must come before the checksum test, which a zero block fails: it stores 0, but the eight
        // assumed spaces add up to 256.
        if (all_zero(block)) {
            if (pending.any())
                return std::unexpected(malformed(at, "extended header without its entry"));
            // The end: a zero block followed by another (or by the end of the data, as tar
            // accepts); whatever follows those two blocks is padding and is not read.
            std::array<std::uint8_t, block_size> after{};
            const std::size_t more = KIVO_TRY(fill(after));
            if (!all_zero(std::span(after).first(more)))
                return std::unexpected(malformed(at, "lone zero block inside the archive"));
            ended_ = true;
            return std::optional<Entry>();
        }
        if (!checksum_ok(block))
            return std::unexpected(malformed(at, "bad checksum"));
        // Counts extended headers as well as entries, but not the zero blocks at the end.
        ++headers_;

        const char flag = static_cast<char>(block[typeflag_at]);
        auto header_size = number_field(block, size_at, size_len);
        if (!header_size)
            return std::unexpected(malformed(at, "invalid size field"));
        const bool metadata = flag == 'L' || flag == 'K' || flag == 'x' || flag == 'g';
        // A PAX size replaces the entry's own size field but not that of an extended header in
        // between, whose length is its own. The header field must be readable even when it is
        // replaced.
        const std::uint64_t size =
            (!metadata && pending.pax_size) ? *pending.pax_size : *header_size;
        // The outer remainder turns a full block into none. With tar's 512-byte blocks, size 700
        // needs 324 bytes of padding and size 1024 needs 0.
        const std::uint64_t padding = (block_size - size % block_size) % block_size;

        if (metadata) {
            // Checked before the buffer is allocated, so a size field alone cannot demand huge
            // amounts of memory.
            if (size > metadata_limit)
                return std::unexpected(malformed(at, "extended header too large"));
            std::string text(size, '\0');
            const std::size_t read =
                KIVO_TRY(fill({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}));
            if (read < size)
                return std::unexpected(malformed(at, "extended header runs past the end"));
            const std::string_view data(text);
            switch (flag) {
            case 'L':
                // The stored name usually ends in a NUL, which is cut off here; without one the
                // whole text is taken.
                pending.long_name = std::string(data.substr(0, data.find('\0')));
                break;
            case 'K':
                pending.long_link = std::string(data.substr(0, data.find('\0')));
                break;
            default:
                KIVO_TRY(apply_pax(data, flag == 'g', at, pending));
                break;
            }
            KIVO_TRY(skip(padding));
            continue;
        }

        const auto mode = number_field(block, mode_at, mode_len);
        // The limit is the largest value of seven octal digits, and it also makes the narrowing to
        // 32 bits below lossless.
        if (!mode || *mode > 07777777)
            return std::unexpected(malformed(at, "invalid mode field"));

        Entry entry;
        entry.typeflag = flag;
        entry.type = type_of(flag);
        entry.mode = static_cast<std::uint32_t>(*mode);
        entry.size = size;
        // The header has just been consumed, so position_ is now the first byte of the data.
        entry.offset = position_;
        // Covers the extended headers too. With a one-block long name at offset 0, the entry's own
        // header is at 1024 and its data at 1536, yet header_offset is 0.
        entry.header_offset = first;
        // A PAX path comes before a GNU long name, and both before the header's own field, which
        // holds at most 100 bytes. The link target below follows the same order.
        if (pending.pax_path) {
            entry.path = std::move(*pending.pax_path);
        } else if (pending.long_name) {
            entry.path = std::move(*pending.long_name);
        } else {
            entry.path = text_field(block, name_at, name_len);
            // The POSIX form keeps the leading part of long paths in the prefix field; the
            // GNU form ("ustar  ") uses that space for other things.
            static constexpr std::uint8_t posix_magic[] = {'u', 's', 't', 'a', 'r', '\0'};
            if (std::equal(std::begin(posix_magic), std::end(posix_magic),
                           block.begin() + magic_at)) {
                auto prefix = text_field(block, prefix_at, prefix_len);
                if (!prefix.empty())
                    entry.path = prefix + "/" + entry.path;
            }
        }
        if (pending.pax_link)
            entry.link = std::move(*pending.pax_link);
        else if (pending.long_link)
            entry.link = std::move(*pending.long_link);
        else
            entry.link = text_field(block, link_at, link_len);

        // Set only once the whole header has been accepted; read() and the following next() work
        // from these values.
        data_left_ = size;
        padding_ = padding;
        entry_at_ = first;
        return entry;
    }
}

}  // namespace kivo::tar
