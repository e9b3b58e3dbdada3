#pragma once

#include "kivo/disk_space.hpp"

#include <atomic>
#include <cstdint>

namespace kivo::test {

/// Makes every file system report `bytes` free for the life of the object: the disk-space
/// check is tested without filling a real disk.
class FreeSpace {
  public:
    explicit FreeSpace(std::uint64_t bytes) {
        free_bytes().store(bytes);
        disk_space::set_query_for_testing(
            [](const std::filesystem::path&) -> Result<std::uint64_t> {
                return free_bytes().load();
            });
    }
    FreeSpace(const FreeSpace&) = delete;
    FreeSpace& operator=(const FreeSpace&) = delete;
    ~FreeSpace() { disk_space::set_query_for_testing(nullptr); }

  private:
    static std::atomic<std::uint64_t>& free_bytes() {
        static std::atomic<std::uint64_t> bytes{0};
        return bytes;
    }
};

}  // namespace kivo::test
