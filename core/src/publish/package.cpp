#include "kivo/publish.hpp"

#include "publish/read.hpp"

#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/sys.hpp"
#include "kivo/unpack.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

namespace kivo::publish {

Result<std::vector<std::uint8_t>> package_bytes(const std::filesystem::path& path) {
    return read_package(path, nullptr);
}

Result<std::vector<std::uint8_t>> read_package(const std::filesystem::path& path,
                                               struct stat* read) {
    // A named pipe or a device is refused at once, never waited on or read.
    auto opened = KIVO_TRY(sys::open_regular(path));
    if (!opened)
        return std::unexpected(Error::input("Expected a regular package file"));
    const auto& fd = opened->fd;

    // One byte past the limit tells an oversized file apart; the size from fstat is only a
    // hint, since the file may change while it is read.
    constexpr std::uint64_t most = limits::package_bytes + 1;
    const auto expected = std::min<std::uint64_t>(most, opened->size + 1);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(expected);
    sys::prefault(bytes.data(), expected);
    bytes.resize(expected);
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
    // Asked once the bytes are in: a write that lands later changes what this says.
    if (read && ::fstat(fd.get(), read) != 0)
        return std::unexpected(Error::last_os_error());
    if (filled > limits::package_bytes) {
        static_assert(limits::package_bytes == 64 * limits::mebibyte, "the text names the limit");
        return std::unexpected(Error::input("Each uploaded file must be at most 64 MiB")
                                   .with_failure_kind(FailureKind::too_large));
    }
    bytes.resize(filled);
    return bytes;
}

Result<void> check_release(std::string_view project, std::string_view version) {
    KIVO_TRY(check_reference(project, version));
    if (!version_ok(version))
        return std::unexpected(Error::input("Enter a numeric version"));
    return {};
}

Result<void> check_platform(std::string_view key) {
    if (!limits::platform_key_ok(key))
        return std::unexpected(Error::message(limits::unsupported_platform(key))
                                   .with_failure_kind(FailureKind::invalid_input));
    return {};
}

std::expected<void, PackageRefusal> check_before_reading(std::string_view key,
                                                         const std::filesystem::path& path,
                                                         std::string_view name, SizeOnDisk size) {
    const auto refuse = [](Error error) { return std::unexpected(PackageRefusal{error, {}}); };
    if (auto platform = check_platform(key); !platform)
        return refuse(platform.error());
    if (size == SizeOnDisk::measured_first) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return refuse(Error::last_os_error());
        if (static_cast<std::uint64_t>(info.st_size) > limits::package_bytes)
            return refuse(Error::message("Archive exceeds " +
                                         limits::in_mib(limits::package_bytes) + ": " +
                                         std::string(name))
                              .with_failure_kind(FailureKind::too_large));
    }
    return {};
}

std::expected<std::string, PackageRefusal> check_package(std::string_view key,
                                                         const std::filesystem::path& path,
                                                         std::string_view name, SizeOnDisk size) {
    const auto refuse = [](Error error) { return std::unexpected(PackageRefusal{error, {}}); };
    if (auto before = check_before_reading(key, path, name, size); !before)
        return std::unexpected(std::move(before.error()));
    // Read as an upload reads it: a named pipe or a device is refused, never waited on.
    auto bytes = package_bytes(path);
    if (!bytes)
        return refuse(bytes.error());
    // The digest names the bytes validated here; it is taken beside the validation, which
    // reads them at least as long.
    std::string validated;
    {
        const std::jthread hashing([&] { validated = digest(*bytes); });
        if (auto valid = unpack::validate_archive(*bytes, key); !valid)
            return std::unexpected(
                PackageRefusal{valid.error(), "Invalid archive " + std::string(name)});
    }
    return validated;
}

}  // namespace kivo::publish
