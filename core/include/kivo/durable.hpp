#pragma once

#include "kivo/error.hpp"
#include "kivo/sys.hpp"

#include <filesystem>
#include <string_view>

// Files that other processes read are never written in place: the content goes to a
// temporary file with a random name in the same directory, is flushed, and is renamed over
// the final name; then the directory is flushed so the rename survives a crash. Readers see
// the old content or the new, never a mix.
namespace kivo::durable {

/// A file created new under a random name, open for writing.
struct TempFile {
    sys::Fd fd;
    std::filesystem::path path;
};

/// Creates `directory`/`prefix` + 6 random alphanumeric characters as a new file (`mode`
/// before the umask). Gives up with the `Io` error "too many temporary files exist" after
/// 65,536 names that were taken.
[[nodiscard]] Result<TempFile> create_temp_file(const std::filesystem::path& directory,
                                                std::string_view prefix = ".tmp",
                                                mode_t mode = 0666);

/// The same for a new directory (mode 0777 before the umask).
[[nodiscard]] Result<std::filesystem::path>
create_temp_directory(const std::filesystem::path& directory, std::string_view prefix);

/// Replaces `directory`/`name` with `bytes` as described above, the new file created with
/// `mode` before the umask (0600 keeps a secret owner-only). On failure the temporary
/// file is removed and the old content stays.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& directory,
                                        std::string_view name, std::string_view bytes,
                                        mode_t mode = 0666);

/// Creates `directory`/`name` with `bytes` the same way, but never over an existing file:
/// when the name is taken it fails with the `Io` error of `EEXIST` and the file stays as it
/// was. Readers see the whole file or none.
[[nodiscard]] Result<void> create_file(const std::filesystem::path& directory,
                                       std::string_view name, std::string_view bytes,
                                       mode_t mode = 0666);

/// Removes a path and everything under it when dropped, unless released first.
class RemoveGuard {
  public:
    explicit RemoveGuard(std::filesystem::path path) : path_(std::move(path)) {}
    RemoveGuard(const RemoveGuard&) = delete;
    RemoveGuard& operator=(const RemoveGuard&) = delete;
    ~RemoveGuard();
    void release() noexcept { path_.clear(); }

  private:
    std::filesystem::path path_;
};

}  // namespace kivo::durable
