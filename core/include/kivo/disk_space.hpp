#pragma once

#include "kivo/error.hpp"

#include <cstdint>
#include <filesystem>

// The free-space check made before an install writes its first byte, so that a full disk
// is named up front instead of surfacing half way through as a failed write.
namespace kivo::disk_space {

/// The free bytes for an unprivileged user on the file system that holds `path`.
using Query = Result<std::uint64_t> (*)(const std::filesystem::path& path);

/// Replaces the query of the file system (statvfs) with `query`; nullptr restores it. For
/// test programs, which cannot count on a small file system to fill.
void set_query_for_testing(Query query) noexcept;

/// The free bytes where `path` would be: the file system of its nearest existing ancestor,
/// so that asking creates nothing.
[[nodiscard]] Result<std::uint64_t> free_bytes(const std::filesystem::path& path);

/// The block size of the file system where `path` would be (statvfs's fragment size, else
/// its block size): what the smallest non-empty file takes there.
[[nodiscard]] Result<std::uint64_t> block_size(const std::filesystem::path& path);

/// The `Io` error ENOSPC "Not enough disk space: needs 412.0 MiB, 96.3 MiB free".
[[nodiscard]] Error not_enough(std::uint64_t needed, std::uint64_t free);

/// Succeeds when `needed` bytes fit where `path` would be; otherwise the `Io` error ENOSPC
/// "Not enough disk space: needs 412.0 MiB, 96.3 MiB free" (MiB of 1,048,576 bytes).
[[nodiscard]] Result<void> require(const std::filesystem::path& path, std::uint64_t needed);

}  // namespace kivo::disk_space
