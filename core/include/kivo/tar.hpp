#pragma once

#include "kivo/error.hpp"

#include <cstddef>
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
    File,         ///< '0' or NUL
    HardLink,     ///< '1'
    Symlink,      ///< '2'
    CharDevice,   ///< '3'
    BlockDevice,  ///< '4'
    Directory,    ///< '5'
    Fifo,         ///< '6'
    Other,        ///< anything else ('7', GNU sparse files, vendor types…); see `typeflag`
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

/// Where a `Stream` reads a tar archive from, front to back.
class Source {
  public:
    virtual ~Source() = default;
    /// Fills `out` as far as the data goes and returns how many bytes; 0 only at the end.
    [[nodiscard]] virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
    /// Passes over up to `count` bytes and returns how many there were.
    [[nodiscard]] virtual Result<std::uint64_t> skip(std::uint64_t count) = 0;
};

/// Reads the entries of a tar archive from a `Source`: ustar (with its name prefix), old v7
/// headers, GNU long names ('L') and long links ('K'), and PAX extended headers ('x' with
/// "path", "linkpath" and "size"; global 'g' headers are checked and ignored). It holds one
/// header, and the long names and extended headers before it, at a time; data passes through
/// the caller's buffers (`read`) or is skipped.
///
/// Every failure is an `Io` error naming what is wrong and where: a truncated or malformed
/// header, a bad checksum, an invalid number, a malformed extended header, data running past
/// the end, or an archive that ends without its end-of-archive blocks; a failure of the
/// source is passed on as it is. After a failure the stream keeps returning the same error.
class Stream {
  public:
    explicit Stream(Source& source) noexcept : source_(source) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    /// The next entry, or nothing once the end-of-archive blocks are reached. What is left
    /// of the previous entry's data is passed over first.
    ///
    /// An entry whose data runs past the end of the archive is still delivered (so the
    /// caller can say so in its own words); the call after it fails.
    [[nodiscard]] Result<std::optional<Entry>> next();

    /// The next bytes of the data of the entry `next` returned, into `out`; 0 once it is all
    /// read, or where the archive ends before it does.
    [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out);

    /// How many headers have been read so far, extended and long-name headers included
    /// (the end-of-archive blocks are not headers).
    [[nodiscard]] std::uint64_t headers() const noexcept { return headers_; }

  private:
    Result<std::optional<Entry>> read_entry();
    Result<std::size_t> fill(std::span<std::uint8_t> out);
    Result<std::uint64_t> skip(std::uint64_t count);
    Error fail(Error error);

    Source& source_;
    std::uint64_t position_ = 0;
    std::uint64_t headers_ = 0;
    /// What is left of the current entry's data, and the padding after it.
    std::uint64_t data_left_ = 0;
    std::uint64_t padding_ = 0;
    /// The header offset of the current entry.
    std::uint64_t entry_at_ = 0;
    bool ended_ = false;
    std::optional<Error> failure_;
};

/// A `Stream` over a tar archive held in memory, whose entries' data stays in place.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> tar) noexcept
        : tar_(tar), source_(tar), stream_(source_) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// As `Stream::next`.
    [[nodiscard]] Result<std::optional<Entry>> next() { return stream_.next(); }

    /// True when the entry's data lies wholly inside the archive.
    [[nodiscard]] bool complete(const Entry& entry) const noexcept;

    /// The entry's data, cut short where the archive ends.
    [[nodiscard]] std::span<const std::uint8_t> data(const Entry& entry) const noexcept;

    /// As `Stream::headers`.
    [[nodiscard]] std::uint64_t headers() const noexcept { return stream_.headers(); }

  private:
    class Memory final : public Source {
      public:
        explicit Memory(std::span<const std::uint8_t> rest) noexcept : rest_(rest) {}
        Result<std::size_t> read(std::span<std::uint8_t> out) override;
        Result<std::uint64_t> skip(std::uint64_t count) override;

      private:
        std::span<const std::uint8_t> rest_;
    };

    std::span<const std::uint8_t> tar_;
    Memory source_;
    Stream stream_;
};

}  // namespace kivo::tar
