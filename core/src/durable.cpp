/*
 * Publishes files so that a crash leaves no half-written content under the final name.
 * `replace_file` and `create_file` differ only in the move they hand to `publish_file`, which
 * fills a temporary file in the target directory and then renames it. `RemoveGuard` deletes the
 * temporary when a step fails before the move.
 */
#include "kivo/durable.hpp"

#include "kivo/failpoint.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace kivo::durable {

namespace {

Error too_many() {
    return Error::io(EEXIST, "too many temporary files exist");
}

// Writes the bytes under a temporary name, flushes them, and moves them to `name` with
// `move`; the directory is flushed last so the move survives a crash.
Result<void> publish_file(const std::filesystem::path& directory, std::string_view name,
                          std::string_view bytes, mode_t mode,
                          Result<void> (*move)(const std::filesystem::path&,
                                               const std::filesystem::path&)) {
    auto temp = KIVO_TRY(create_temp_file(directory, ".tmp", mode));
    RemoveGuard cleanup(temp.path);
    KIVO_TRY(sys::write_all(temp.fd, bytes));
    // Must come before the move: otherwise a crash could leave the new name pointing at data that
    // never reached the disk.
    KIVO_TRY(sys::fsync(temp.fd));
    temp.fd.reset();
    failpoint("durable.renaming:" + std::string(name));
    // Both paths share one directory, so the rename does not cross filesystems.
    KIVO_TRY(move(temp.path, directory / name));
    // The temporary name is gone once the move succeeds. If the directory flush below then fails,
    // the caller gets an error although the file is already in place.
    cleanup.release();
    return sys::fsync_directory(directory);
}

}  // namespace

Result<TempFile> create_temp_file(const std::filesystem::path& directory, std::string_view prefix,
                                  mode_t mode) {
    auto made = KIVO_TRY(sys::create_temporary(directory, prefix, mode));
    return TempFile{std::move(made.fd), std::move(made.path)};
}

Result<std::filesystem::path> create_temp_directory(const std::filesystem::path& directory,
                                                    std::string_view prefix) {
    for (int attempt = 0; attempt < sys::temporary_name_attempts; ++attempt) {
        auto path = directory / (std::string(prefix) + KIVO_TRY(sys::random_alphanumeric(6)));
        if (::mkdir(path.c_str(), 0777) == 0)
            return path;
        // Only a name already taken is worth another random suffix; a missing parent or denied
        // access fails at once.
        if (errno != EEXIST)
            return std::unexpected(Error::last_os_error());
    }
    return std::unexpected(too_many());
}

Result<void> replace_file(const std::filesystem::path& directory, std::string_view name,
                          std::string_view bytes, mode_t mode) {
    return publish_file(directory, name, bytes, mode, sys::rename);
}

Result<void> create_file(const std::filesystem::path& directory, std::string_view name,
                         std::string_view bytes, mode_t mode) {
    return publish_file(directory, name, bytes, mode, sys::rename_noreplace);
}

RemoveGuard::~RemoveGuard() {
    // An empty path means nothing is left to remove. Otherwise a directory goes with all its
    // contents.
    if (path_.empty())
        return;
    std::error_code ignored;  // best effort: the failure being reported matters more
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace kivo::durable
