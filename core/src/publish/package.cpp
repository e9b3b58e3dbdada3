#include "kivo/publish.hpp"

#include "kivo/sys.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace kivo::publish {

Result<std::vector<std::uint8_t>> package_bytes(const std::filesystem::path& path) {
    // Non-blocking, so that naming a FIFO fails at the type check instead of hanging.
    auto fd = KIVO_TRY(sys::open(path, O_RDONLY | O_NONBLOCK));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(Error::last_os_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(Error::input("Expected a regular package file"));

    // One byte past the limit tells an oversized file apart; the size from fstat is only a
    // hint, since the file may change while it is read.
    constexpr std::uint64_t most = limits::package_bytes + 1;
    std::vector<std::uint8_t> bytes(
        std::min<std::uint64_t>(most, static_cast<std::uint64_t>(info.st_size) + 1));
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() == most)
                break;
            bytes.resize(std::min<std::uint64_t>(most, bytes.size() * 2));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(Error::last_os_error());
        }
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > limits::package_bytes) {
        static const std::string too_large =
            "Each uploaded file must be at most " + limits::in_mib(limits::package_bytes);
        return std::unexpected(Error::input(too_large).with_failure_kind(FailureKind::too_large));
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace kivo::publish
