#pragma once

#include "kivo/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kivo::tar {

/// The size of one tar block; headers and data areas are whole blocks.
inline constexpr std::uint64_t block_size = 512;

/// What an entry is, from its type flag. Long names, long links and extended headers are
/// applied by the reader and never reported as entries of their own.
enum class Type {
    File,        ///< '0' or NUL
    HardLink,    ///< '1'
    Symlink,     ///< '2'
    CharDevice,  ///< '3'
    BlockDevice, ///< '4'
    Directory,   ///< '5'
    Fifo,        ///< '6'
    Other,       ///< anything else ('7', GNU sparse files, vendor types…); see `typeflag`
};

/// One entry of a tar archive, with long names and extended headers already applied.
struct Entry {
    Type type = Type::Other;
    /// The raw type flag byte of the entry's own header.
    char typeflag = '\0';
    /// The path as stored (no normalisation; never contains a NUL byte).
    std::string path;
    /// The link target of hard and symbolic links (other entries normally have none).
    std::string link;
    /// The permission and mode bits from the header.
    std::uint32_t mode = 0;
    /// The size of the entry's data in bytes.
    std::uint64_t size = 0;
    /// Where the entry's data begins within the tar.
    std::uint64_t offset = 0;
    /// Where the entry's first header begins (its long-name or extended headers included).
    std::uint64_t header_offset = 0;
};

/// Reads the entries of a tar archive held in memory: ustar (with its name prefix), old
/// v7 headers, GNU long names ('L') and long links ('K'), and PAX extended headers ('x'
/// with "path", "linkpath" and "size"; global 'g' headers are checked and ignored).
///
/// Every failure is an `Io` error naming what is wrong and where: a truncated or malformed
/// header, a bad checksum, an invalid number, a malformed extended header, data running past
/// the end, or an archive that ends without its end-of-archive blocks. After a failure the
/// reader keeps returning the same error.
///
/// The reader never reads outside the span and copies only names; data stays in place.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> tar) noexcept : tar_(tar) {}

    /// The next entry, or nothing once the end-of-archive blocks are reached.
    ///
    /// An entry whose data runs past the end of the archive is still delivered (so the
    /// caller can say so in its own words, see `complete`); the call after it fails.
    [[nodiscard]] Result<std::optional<Entry>> next();

    /// True when the entry's data lies wholly inside the archive.
    [[nodiscard]] bool complete(const Entry& entry) const noexcept;

    /// The entry's data, cut short where the archive ends.
    [[nodiscard]] std::span<const std::uint8_t> data(const Entry& entry) const noexcept;

    /// How many headers have been read so far, extended and long-name headers included
    /// (the end-of-archive blocks are not headers).
    [[nodiscard]] std::uint64_t headers() const noexcept { return headers_; }

  private:
    Result<std::optional<Entry>> read_entry();
    Error fail(Error error);

    std::span<const std::uint8_t> tar_;
    std::uint64_t position_ = 0;
    std::uint64_t headers_ = 0;
    bool ended_ = false;
    /// The header offset of a delivered entry whose data runs past the end.
    std::optional<std::uint64_t> overrun_;
    std::optional<Error> failure_;
};

} // namespace kivo::tar
