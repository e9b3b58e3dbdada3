#pragma once

#include "kivo/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::sys {

/// An owned file descriptor, closed when dropped.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

/// open(2) with O_CLOEXEC added.
[[nodiscard]] Result<Fd> open(const std::filesystem::path& path, int flags, mode_t mode = 0);

/// Creates `path` and every missing parent with `mode` (before the umask); an existing
/// directory is fine, anything else in the way is the `Io` error of mkdir(2).
[[nodiscard]] Result<void> create_directories(const std::filesystem::path& path,
                                              mode_t mode = 0777);

/// Takes an exclusive advisory lock on the whole file, waiting while another holder keeps it.
/// The lock belongs to the open file description, so it also excludes other processes and
/// other descriptors opened separately in this process.
[[nodiscard]] Result<void> lock_exclusive(const Fd& fd);

} // namespace kivo::sys
