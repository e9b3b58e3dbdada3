#pragma once

#include "kivo/error.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// Moves `from` to `to` unless `to` exists (renameat2 with RENAME_NOREPLACE). An existing
/// target is the `Io` error EEXIST, which callers racing another process expect.
[[nodiscard]] Result<void> rename_noreplace(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

/// Swaps `a` and `b`, both of which must exist, in one step (renameat2 with
/// RENAME_EXCHANGE): no moment sees either name missing.
[[nodiscard]] Result<void> exchange(const std::filesystem::path& a, const std::filesystem::path& b);

/// rename(2): atomically replaces `to`.
[[nodiscard]] Result<void> rename(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

/// Flushes a file's data and metadata to stable storage.
[[nodiscard]] Result<void> fsync(const Fd& fd);

/// Flushes a directory's entries (e.g. a rename just made in it) to stable storage.
[[nodiscard]] Result<void> fsync_directory(const std::filesystem::path& directory);

/// Writes all of `bytes`, retrying short writes and interruptions.
[[nodiscard]] Result<void> write_all(const Fd& fd, std::string_view bytes);

/// Reads the whole file.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

/// A regular file opened by `open_regular`: its descriptor and its size when it was opened.
struct RegularFile {
    Fd fd;
    std::uint64_t size = 0;
};

/// Opens a file that someone named for reading, but only a regular file: the open never
/// waits (O_NONBLOCK: a named pipe without a writer, a device) nor takes a terminal
/// (O_NOCTTY), and what was opened is asked with fstat(2). A symbolic link is followed, as a
/// link to a key or package is an ordinary setup and what it leads to is checked the same
/// way. None when what is there is not a regular file (a directory, pipe, device or socket);
/// the `Io` error of open(2) or fstat(2).
[[nodiscard]] Result<std::optional<RegularFile>> open_regular(const std::filesystem::path& path);

/// Reads a small file that someone named (a signing key, a delegation) with `open_regular`,
/// at most `cap` bytes of it, never reading more than one byte past. Every failure names the
/// file: the `Io` error of the system as "PATH: TEXT" (its code kept), the `Message` errors
/// "PATH is not a regular file" (invalid_input) and "PATH is larger than CAP" (too_large;
/// CAP in whole KiB or MiB where it is one, else in bytes).
[[nodiscard]] Result<std::string> read_small_file(const std::filesystem::path& path,
                                                  std::uint64_t cap);

/// Maps the whole pages within `size` bytes at `data`, writable, in one call rather than a
/// fault for each page as they are first written: a large buffer about to be filled costs
/// less. Only a hint; older kernels fault page by page as before.
void prefault(void* data, std::size_t size) noexcept;

/// Exactly `count` bytes from "/dev/urandom".
[[nodiscard]] Result<std::string> random_bytes(std::size_t count);

/// `count` random characters from A-Z, a-z and 0-9, for temporary and staging names.
[[nodiscard]] Result<std::string> random_alphanumeric(std::size_t count);

/// A file made by `create_temporary`: its open descriptor and its path.
struct TemporaryFile {
    Fd fd;
    std::filesystem::path path;
};

/// How many names `create_temporary` draws before it gives up.
inline constexpr int temporary_name_attempts = 65'536;

/// Creates a new file in `directory` named `prefix` followed by six random letters and
/// digits, exclusively, never through a link, and with `mode` (before the umask); a fresh
/// name is drawn when one is taken. Gives up with the `Io` error "too many temporary files
/// exist" (EEXIST) after `temporary_name_attempts` names that were taken.
[[nodiscard]] Result<TemporaryFile> create_temporary(const std::filesystem::path& directory,
                                                     std::string_view prefix, mode_t mode = 0600);

/// Whether `exists` looks through a symbolic link at the path or counts the link itself.
enum class Links { follow, not_followed };

/// Whether anything is at `path`: false when stat(2) (lstat(2) with `Links::not_followed`,
/// so that a link counts, dangling or not) says ENOENT, the `Io` error when the question
/// itself fails.
[[nodiscard]] Result<bool> exists(const std::filesystem::path& path, Links links = Links::follow);

/// lstat(2): the type and mode of `path` itself, a symbolic link not followed.
[[nodiscard]] Result<struct stat> lstat(const std::filesystem::path& path);

/// The entries of `directory`, in listing order.
[[nodiscard]] Result<std::vector<std::filesystem::directory_entry>>
list_directory(const std::filesystem::path& directory);

}  // namespace kivo::sys
