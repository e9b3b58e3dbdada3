/*
 * Answers how much room the filesystem holding a path has, even for a path not created yet:
 * lookups first climb to the nearest existing ancestor. `require` turns the free byte count into
 * success or an ENOSPC error. `free_bytes` asks the installed query when there is one and
 * `statvfs_free` otherwise, while `block_size` always asks the system.
 */
#include "kivo/disk_space.hpp"

#include <cerrno>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace kivo::disk_space {

namespace fs = std::filesystem;

namespace {

Result<std::uint64_t> statvfs_free(const fs::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0)
        return std::unexpected(Error::last_os_error());
    // `f_bavail` counts blocks of `f_frsize` bytes and leaves out those reserved for privileged
    // users. Both are widened before multiplying.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::atomic<Query> installed{nullptr};

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    return text;
}

fs::path nearest_existing(const fs::path& path) {
    fs::path existing = path;
    std::error_code code;
    // An error from `exists` counts as absent, so the climb goes on; it stops at the root, which
    // has no relative part.
    while (!fs::exists(existing, code) && existing.has_relative_path())
        existing = existing.parent_path();
    return existing;
}

}  // namespace

void set_query_for_testing(Query query) noexcept {
    installed.store(query, std::memory_order_release);
}

Result<std::uint64_t> free_bytes(const fs::path& path) {
    const fs::path existing = nearest_existing(path);
    const Query query = installed.load(std::memory_order_acquire);
    return query != nullptr ? query(existing) : statvfs_free(existing);
}

Result<std::uint64_t> block_size(const fs::path& path) {
    struct statvfs info {};
    if (::statvfs(nearest_existing(path).c_str(), &info) != 0)
        return std::unexpected(Error::last_os_error());
    const auto block = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    // Never zero, even if both fields are.
    return std::max<std::uint64_t>(block, 1);
}

Error not_enough(std::uint64_t needed, std::uint64_t free) {
    return Error::io(ENOSPC,
                     "Not enough disk space: needs " + mib(needed) + ", " + mib(free) + " free");
}

Result<void> require(const fs::path& path, std::uint64_t needed) {
    const std::uint64_t free = KIVO_TRY(free_bytes(path));
    // An exact fit passes.
    if (needed > free)
        return std::unexpected(not_enough(needed, free));
    return {};
}

}  // namespace kivo::disk_space
