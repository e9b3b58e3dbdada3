#include "kivo/sys.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::sys {

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

Result<Fd> open(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(Error::last_os_error());
    return Fd(fd);
}

Result<void> create_directories(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0)
        return {};
    int code = errno;
    if (code == ENOENT) {
        // Make the missing parents, then try again.
        const auto parent = path.parent_path();
        if (!parent.empty() && parent != path) {
            KIVO_TRY(create_directories(parent, mode));
            if (::mkdir(path.c_str(), mode) == 0)
                return {};
            code = errno;
        }
    }
    // An existing directory is fine, also one another process has just made.
    struct stat info {};
    if (code == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return {};
    return std::unexpected(Error::io(code));
}

Result<void> lock_exclusive(const Fd& fd) {
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return std::unexpected(Error::last_os_error());
    }
    return {};
}

} // namespace kivo::sys
