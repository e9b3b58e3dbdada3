#pragma once

#include "kivo/error.hpp"
#include "kivo/part.hpp"
#include "kivo/protocol_limits.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo::incremental {

/// The most tar an incremental package may expand to: 128 MiB.
inline constexpr std::uint64_t expanded_limit = 134217728;
/// The most tar entries (of any type, extended headers included) a package may hold.
inline constexpr std::uint64_t entry_limit = 4096;
/// File data is cut into chunks of this size; the last chunk of a file is shorter.
inline constexpr std::uint64_t chunk_size = 8388608;
/// The most bytes the rewritten archive may have: the largest package a registry takes.
inline constexpr std::uint64_t archive_limit = limits::package_bytes;
/// The most bytes the part list may take as compact JSON: 512 KiB.
inline constexpr std::uint64_t manifest_limit = 524288;

/// What an upload stored: the blob's digest and size.
struct Uploaded {
    std::string digest;
    std::uint64_t size = 0;
};

/// Stores one blob (deduplicated by digest) and says what was stored; what publishing's
/// `release_manifest` and `split_archive` hand each blob to, passing its failures on
/// unchanged. A plan knows each blob's digest and hands it in with the bytes: an upload given
/// a second function for that form is spared hashing them again; one made from a single
/// function hashes them itself.
class Upload {
  public:
    using Plain = std::function<Result<Uploaded>(std::span<const std::uint8_t>)>;
    /// The bytes and their digest (`kivo::digest` of them).
    using Hashed = std::function<Result<Uploaded>(std::span<const std::uint8_t>, std::string)>;

    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Upload> && std::is_constructible_v<Plain, F>)
        Upload(F plain)
        : plain_(std::move(plain)) {}  // NOLINT: a plain function is an upload
    Upload(Plain plain, Hashed hashed) : plain_(std::move(plain)), hashed_(std::move(hashed)) {}

    Result<Uploaded> operator()(std::span<const std::uint8_t> bytes) const { return plain_(bytes); }
    Result<Uploaded> operator()(std::span<const std::uint8_t> bytes, std::string digest) const {
        return hashed_ ? hashed_(bytes, std::move(digest)) : plain_(bytes);
    }

  private:
    Plain plain_;
    Hashed hashed_;
};

/// The uploaded archive of a package: its digest and size and, when cut incrementally, the
/// parts whose bytes, concatenated, are that archive.
struct Archive {
    std::string digest;
    std::uint64_t size = 0;
    std::optional<std::vector<Part>> parts;
};

/// Compresses `bytes` as raw deflate at level 1 ending with a sync flush (the four bytes
/// 00 00 FF FF), so fragments concatenate into one deflate stream and equal input always
/// gives equal output. Fails with the `Invalid` error "Incomplete native archive fragment"
/// when the output does not fit or does not end on the flush, and with a `Message` error
/// carrying the compressor's text when the compressor fails.
[[nodiscard]] Result<std::vector<std::uint8_t>> fragment(std::span<const std::uint8_t> bytes);

/// A native package cut incrementally: a gzip file of the same tar made of fragments (headers
/// inline, file data in chunks), so that unchanged files give identical data parts from one
/// release to the next.
struct Cut {
    /// Where one data part's bytes sit in `archive`.
    struct Extent {
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    /// The rewritten archive; the parts, concatenated, are these bytes.
    std::vector<std::uint8_t> archive;
    /// `kivo::digest` of `archive`.
    std::string digest;
    std::vector<Part> parts;
    /// One extent per data part, in the order of `parts`.
    std::vector<Extent> data;
};

/// Cuts the bytes of a native package (a gzip-compressed tar, at least one byte), sending
/// nothing: the caller stores or sends what it returns. Fails with the `Input` errors
/// "Incremental archive exceeds 128 MiB expanded", "Too many incremental archive entries",
/// "Truncated tar", "Invalid tar offsets" and "Incremental archive or manifest exceeds size
/// limit", and an `Io` error for malformed gzip or tar data.
[[nodiscard]] Result<Cut> cut(std::span<const std::uint8_t> package);

}  // namespace kivo::incremental
