#pragma once

#include "kivo/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kivo::gzip {

/// The result of decompressing under a cap.
struct Inflated {
    /// The decompressed bytes: all of them, or the first `cap` when `over_cap` is set.
    std::vector<std::uint8_t> bytes;
    /// True when the data holds more than `cap` bytes; decompression stopped there.
    bool over_cap = false;
};

/// Decompresses gzip data as `gzip -d` does: one or more concatenated members, each with its
/// CRC-32 and length checked; zero bytes after the last member are ignored (tape padding).
///
/// Never holds more than `cap` bytes of output: past the cap it stops and sets `over_cap`,
/// so a gzip bomb costs at most `cap` bytes of memory. Fails with an `Io` error for empty,
/// truncated or corrupt data, and for other data after the last member.
[[nodiscard]] Result<Inflated> decompress(std::span<const std::uint8_t> data, std::size_t cap);

/// Decompresses gzip data a piece at a time, under the same rules as `decompress` (members
/// checked, zero padding ignored, never more than `cap` bytes of output), into buffers the
/// caller owns: memory stays fixed whatever the data expands to.
class Stream {
  public:
    Stream(std::span<const std::uint8_t> data, std::size_t cap);
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    /// Fills `out` with the next bytes (fewer only at the end) and returns how many; 0 once
    /// the data ends or the cap is reached. Fails with an `Io` error for damaged data, and
    /// keeps failing with it after.
    [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out);

    /// True once the data has turned out to hold more than `cap` bytes.
    [[nodiscard]] bool over_cap() const noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Compresses `bytes` as one gzip member at `level` (0–9). A compressor failure is a
/// `Message` error with the compressor's text.
[[nodiscard]] Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> bytes,
                                                         int level = 6);

/// What one raw deflate run produced.
struct Deflated {
    std::vector<std::uint8_t> bytes;
    /// True when all input was consumed.
    bool consumed = false;
};

/// Compresses `bytes` as raw deflate (no zlib or gzip wrapper) at `level`, ending with a sync
/// flush, into at most `capacity` bytes of output. Each run starts a fresh stream, so equal
/// input always gives equal output. A compressor failure is a `Message` error with its text.
[[nodiscard]] Result<Deflated> deflate_sync(std::span<const std::uint8_t> bytes, int level,
                                            std::size_t capacity);

/// As `deflate_sync` at level 1, with ISA-L's level-1 compressor: several times faster than
/// zlib's, and its bytes differ from zlib's. Equal input gives equal output with the same ISA-L
/// build on the same kind of processor. `consumed` is set only once the flush is complete.
[[nodiscard]] Result<Deflated> deflate_sync_fast(std::span<const std::uint8_t> bytes,
                                                 std::size_t capacity);

/// The CRC-32 (as gzip uses it) of `bytes`, continuing from `crc`.
[[nodiscard]] std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace kivo::gzip
