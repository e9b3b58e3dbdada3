/*
 * Wraps POSIX file calls so that failures come back as `Result` errors carrying the errno. Most
 * helpers build on `open`, which sets close-on-exec and hands the descriptor to an `Fd`. Reads and
 * writes loop because the kernel may move fewer bytes than asked, and a call interrupted by a
 * signal is repeated, not reported. The rename and fsync helpers are separate steps: a caller that
 * publishes a file durably writes it, flushes it, flushes its directory, and then renames.
 */
#include "kivo/sys.hpp"

#include "kivo/failpoint.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::sys {

// A negative number means that nothing is held. The result of `close` is ignored and the call is
// not repeated: on Linux the descriptor is gone even after EINTR, and its number may already
// belong to another thread's file.
void Fd::reset(int fd) noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

// `mode` matters only when `flags` create a file, and the process's umask narrows it.
Result<Fd> open(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(Error::last_os_error());
    return Fd(fd);
}

// Tries the deepest directory first, so an existing parent costs a single call. For `a/b/c` with
// only `a` present, the first mkdir gives ENOENT, the recursion makes `a/b`, and the second mkdir
// makes `c`.
Result<void> create_directories(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0)
        return {};
    // Saved at once, since the calls below overwrite errno.
    int code = errno;
    if (code == ENOENT) {
        // Make the missing parents, then try again.
        const auto parent = path.parent_path();
        // The parent of "/" is "/" itself, and that of a bare name is empty; both end the
        // recursion.
        if (!parent.empty() && parent != path) {
            KIVO_TRY(create_directories(parent, mode));
            if (::mkdir(path.c_str(), mode) == 0)
                return {};
            code = errno;
        }
    }
    // An existing directory is fine, also one another process has just made.
    struct stat info {};
    // `stat` follows links, so a link to a directory passes, while a plain file of that name still
    // fails with EEXIST.
    if (code == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return {};
    return std::unexpected(Error::io(code));
}

// Blocks until other holders let go. The lock belongs to the open file, not to the path, and ends
// when its last descriptor is closed.
Result<void> lock_exclusive(const Fd& fd) {
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return std::unexpected(Error::last_os_error());
    }
    return {};
}

// Fails with EEXIST if `to` exists, even as an empty directory that a plain rename would replace.
// Check and move are one atomic step, so of two processes publishing the same name one loses
// cleanly.
Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(Error::last_os_error());
    return {};
}

// Swaps the two names atomically; both must exist, and at no moment is either one absent.
Result<void> exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return std::unexpected(Error::last_os_error());
    return {};
}

// Replaces an existing file at `to` in one step; both paths must be on the same file system.
Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(Error::last_os_error());
    return {};
}

Result<void> fsync(const Fd& fd) {
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR)
            return std::unexpected(Error::last_os_error());
    }
    return {};
}

// Flushing a file does not ensure that its name is on disk; flushing the directory that holds it
// does that for new and renamed entries.
Result<void> fsync_directory(const std::filesystem::path& directory) {
    auto fd = KIVO_TRY(open(directory, O_RDONLY | O_DIRECTORY));
    return fsync(fd);
}

// After a failure some of the bytes may already be in the file; the caller gets no count of them.
Result<void> write_all(const Fd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(Error::last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Reads until `read` returns 0 instead of relying on the reported size, so files that state a size
// of 0 are read whole. There is no cap; `read_small_file` has one.
Result<std::string> read_file(const std::filesystem::path& path) {
    auto fd = KIVO_TRY(open(path, O_RDONLY));
    std::string content;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(Error::last_os_error());
        }
        if (got == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

// Nothing in the optional means that the path opened but is no regular file. O_NONBLOCK keeps a
// FIFO without a writer from hanging the open, and O_NOCTTY keeps a terminal from becoming the
// controlling one. The type is taken from the descriptor, so swapping the path afterwards cannot
// change the answer.
Result<std::optional<RegularFile>> open_regular(const std::filesystem::path& path) {
    auto fd = KIVO_TRY(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(Error::last_os_error());
    if (!S_ISREG(info.st_mode))
        return std::nullopt;
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

namespace {

// Uses a larger unit only when it divides evenly, so the figure is exact: 65536 gives "64 KiB",
// but 1536 gives "1536 bytes".
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kib = 1024, mib = kib * kib;
    if (bytes >= mib && bytes % mib == 0)
        return std::to_string(bytes / mib) + " MiB";
    if (bytes >= kib && bytes % kib == 0)
        return std::to_string(bytes / kib) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

Result<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t cap) {
    // Puts the path before the message but keeps the errno, so callers can still tell the cases
    // apart.
    const auto named = [&](const Error& error) {
        return Error::io(error.os_code(), path.string() + ": " + error.display());
    };
    auto opened = open_regular(path);
    if (!opened)
        return std::unexpected(named(opened.error()));
    if (!*opened)
        return std::unexpected(Error::message(path.string() + " is not a regular file")
                                   .with_failure_kind(FailureKind::invalid_input));
    const auto too_large = [&] {
        return Error::message(path.string() + " is larger than " + size_text(cap))
            .with_failure_kind(FailureKind::too_large);
    };
    // The size is only a hint, since the file may grow while it is read; the read stops one
    // byte past the cap whatever it says.
    if ((*opened)->size > cap)
        return std::unexpected(too_large());
    std::string content;
    // The extra byte lets a file of unchanged size reach its end without another resize. With a
    // cap of 10 and a size of 4 the buffer is 5; if the file keeps growing it becomes 10, then 11,
    // and 11 filled bytes prove that the cap was passed.
    content.resize(std::min<std::uint64_t>((*opened)->size, cap) + 1);
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t got =
            ::read((*opened)->fd.get(), content.data() + filled, content.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(named(Error::last_os_error()));
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
        // Grown past the size it had: room up to one byte past the cap.
        if (filled == content.size() && content.size() <= cap)
            content.resize(std::min<std::uint64_t>(cap + 1, content.size() * 2));
    }
    if (filled > cap)
        return std::unexpected(too_large());
    // Drops the unused zero bytes at the end of the buffer.
    content.resize(filled);
    return content;
}

// Has the kernel map writable pages in one call instead of one fault for each page at first touch.
// The content is left as it is, and the result is ignored because pages not populated here are
// still faulted in on use.
void prefault(void* data, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds inward to whole pages, leaving out the partly covered ones at both ends. With
    // 4096-byte pages, address 5000 and size 10000 give 8192 to 12288, a single page; a small
    // range can give `end` at or below `begin`, and nothing is done.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

Result<std::string> random_bytes(std::size_t count) {
    auto fd = KIVO_TRY(open("/dev/urandom", O_RDONLY));
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, count - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(Error::last_os_error());
        // An end of file would otherwise repeat this loop forever.
        if (got == 0)
            return std::unexpected(Error::io(EIO, "/dev/urandom ended early"));
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

// Bytes 248 to 255 are dropped, since they would map to A to H again and favour those letters. A
// round may therefore fall short and another follows; what it draws beyond `count` is ignored.
Result<std::string> random_alphanumeric(std::size_t count) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name;
    while (name.size() < count) {
        // Rejection sampling keeps every character equally likely (248 = 4 * 62).
        const std::string bytes = KIVO_TRY(random_bytes(count));
        for (unsigned char byte : bytes)
            if (byte < 248 && name.size() < count)
                name.push_back(alphabet[byte % alphabet.size()]);
    }
    return name;
}

// O_EXCL makes the name check and the creation one step, so the file is new and belongs to this
// call. Only a name clash draws another name; other errors, such as a missing directory, return at
// once because a new name would not help.
Result<TemporaryFile> create_temporary(const std::filesystem::path& directory,
                                       std::string_view prefix, mode_t mode) {
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        auto path = directory / (std::string(prefix) + KIVO_TRY(random_alphanumeric(6)));
        // Lets a test take the name first, to show that a clash draws another.
        failpoint("durable.creating:" + path.filename().string());
        auto fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd)
            return TemporaryFile{*std::move(fd), std::move(path)};
        if (fd.error().os_code() != EEXIST)
            return std::unexpected(fd.error());
    }
    return std::unexpected(Error::io(EEXIST, "too many temporary files exist"));
}

// Only ENOENT counts as absent. Other failures, such as a directory that may not be searched, are
// errors, so that a caller like the pin check in `verify` does not take "cannot tell" for "not
// there". A dangling link is absent when followed and present when not.
Result<bool> exists(const std::filesystem::path& path, Links links) {
    struct stat info {};
    if ((links == Links::follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    return std::unexpected(Error::last_os_error());
}

// Describes a link itself and not its target, so a caller testing for a regular file or a
// directory does not accept a link to one.
Result<struct stat> lstat(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::unexpected(Error::last_os_error());
    return info;
}

// Entries come in the order the file system gives, without "." and ".."; a caller that needs a
// fixed order must sort them.
Result<std::vector<std::filesystem::directory_entry>>
list_directory(const std::filesystem::path& directory) {
    std::error_code code;
    std::filesystem::directory_iterator it(directory, code);
    if (code)
        return std::unexpected(Error::io(code.value()));
    std::vector<std::filesystem::directory_entry> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(code)) {
        if (code)
            return std::unexpected(Error::io(code.value()));
        entries.push_back(*it);
    }
    // A failed `increment` turns the iterator into the end iterator, which leaves the loop before
    // the check inside it runs. Without this check a listing cut short would pass for a complete
    // one.
    if (code)
        return std::unexpected(Error::io(code.value()));
    return entries;
}

}  // namespace kivo::sys
