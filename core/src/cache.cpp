// Where the core library keeps its files, and the one-time move out of the cache folder.
//
// Earlier versions kept everything under ~/.cache/example.kivo.cli, where any cache cleaner
// deletes installed games and pinned roots. `move_previous` moves each of "libraries",
// "trusted-roots" and "installation-id" to its new place once. Every step leaves one usable
// copy that a later call finds:
//
//   1. the old one is renamed to ".moved-NAME" beside itself (one directory, atomic);
//   2. ".moved-NAME" is renamed to the new place, or, across file systems, copied to
//      ".moving-NAME" beside the new place, flushed, and renamed into place;
//   3. ".moved-NAME" is removed.
//
// A call that finds ".moved-NAME" finishes the move: it removes it when the new place is
// there (step 2 was done), else it starts step 2 again. A failure (not a crash) in step 2
// puts the old one back.

#include "kivo/cache.hpp"

#include "kivo/durable.hpp"
#include "kivo/failpoint.hpp"
#include "kivo/sys.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr const char* folder_name = "example.kivo.cli";

// The value of `name` when it is an absolute path (the base-directory rules ignore a
// relative one); none otherwise.
std::optional<fs::path> absolute_variable(const std::function<const char*(const char*)>& lookup,
                                          const char* name) {
    const char* value = lookup(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> under_home(const std::optional<fs::path>& home, const char* relative) {
    if (!home)
        return std::nullopt;
    return *home / relative;
}

Result<fs::path> named(const std::optional<fs::path>& base) {
    if (!base)
        return std::unexpected(Error::input("HOME is required to cache releases"));
    return *base / folder_name;
}

}  // namespace

Folders Folders::from(const std::function<const char*(const char*)>& lookup) {
    Folders folders;
    if (const char* home = lookup("HOME"); home != nullptr && home[0] != '\0')
        folders.home = fs::path(home);
#ifdef __APPLE__
    folders.data = under_home(folders.home, "Library/Application Support");
    folders.state = folders.data;
    folders.cache = under_home(folders.home, "Library/Caches");
#else
    auto pick = [&](const char* variable, const char* fallback) {
        auto given = absolute_variable(lookup, variable);
        return given ? given : under_home(folders.home, fallback);
    };
    folders.data = pick("XDG_DATA_HOME", ".local/share");
    folders.state = pick("XDG_STATE_HOME", ".local/state");
    folders.cache = pick("XDG_CACHE_HOME", ".cache");
#endif
    return folders;
}

Folders Folders::from_environment() {
    return from([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace kivo

namespace kivo::cache {

namespace {

// The names that move, and which new root each goes to.
struct Moved {
    const char* name;
    bool state;
};
constexpr Moved moved_names[] = {
    {"libraries", false}, {"trusted-roots", false}, {"installation-id", true}};

Result<bool> present(const fs::path& path) {
    return sys::exists(path, sys::Links::not_followed);
}

Result<void> copy_tree(const fs::path& from, const fs::path& to);

// Copies a regular file with its mode and flushes it.
Result<void> copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
    auto source = KIVO_TRY(sys::open(from, O_RDONLY | O_NOFOLLOW));
    auto target = KIVO_TRY(sys::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    char buffer[1 << 16];
    while (true) {
        const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(Error::last_os_error());
        if (got == 0)
            break;
        KIVO_TRY(sys::write_all(target, std::string_view(buffer, static_cast<std::size_t>(got))));
    }
    if (::fchmod(target.get(), mode & 07777) != 0)
        return std::unexpected(Error::last_os_error());
    return sys::fsync(target);
}

// Copies what is at `from` (a folder with everything in it, a file or a link) to `to`,
// which must not exist, keeping modes and links, and flushes it all.
Result<void> copy_tree(const fs::path& from, const fs::path& to) {
    const auto info = KIVO_TRY(sys::lstat(from));
    if (S_ISREG(info.st_mode))
        return copy_file(from, to, info.st_mode);
    if (S_ISLNK(info.st_mode)) {
        std::error_code code;
        const auto target = fs::read_symlink(from, code);
        if (!code)
            fs::create_symlink(target, to, code);
        if (code)
            return std::unexpected(Error::io(code.value()));
        return {};
    }
    if (!S_ISDIR(info.st_mode))
        return {};  // sockets and pipes hold nothing to keep
    if (::mkdir(to.c_str(), 0700) != 0)
        return std::unexpected(Error::last_os_error());
    for (const auto& entry : KIVO_TRY(sys::list_directory(from)))
        KIVO_TRY(copy_tree(entry.path(), to / entry.path().filename()));
    // The folder's own mode last, so a read-only one could still be filled.
    if (::chmod(to.c_str(), info.st_mode & 07777) != 0)
        return std::unexpected(Error::last_os_error());
    return sys::fsync_directory(to);
}

Result<void> remove_tree(const fs::path& path) {
    std::error_code code;
    fs::remove_all(path, code);
    if (code)
        return std::unexpected(Error::io(code.value()));
    return {};
}

// Holds the inventory lock of every library under `libraries`, so that none moves while a
// process of an earlier version still uses it.
Result<std::vector<sys::Fd>> lock_libraries(const fs::path& libraries) {
    std::vector<sys::Fd> locks;
    const auto kind = KIVO_TRY(sys::lstat(libraries));
    if (!S_ISDIR(kind.st_mode))
        return locks;
    for (const auto& entry : KIVO_TRY(sys::list_directory(libraries))) {
        auto lock = sys::open(entry.path() / "lock", O_RDWR | O_NOFOLLOW);
        if (!lock)
            continue;  // no lock file: no library in use there
        KIVO_TRY(sys::lock_exclusive(*lock));
        locks.push_back(std::move(*lock));
    }
    return locks;
}

Result<bool> same_file_system(const fs::path& a, const fs::path& b) {
    return KIVO_TRY(sys::lstat(a)).st_dev == KIVO_TRY(sys::lstat(b)).st_dev;
}

// Step 2: ".moved-NAME" to `target`, by rename or by copy; `relocate` (when given) first
// tells what will stand at `target` where it now is.
Result<void> place(const fs::path& hidden, const fs::path& old_place, const fs::path& target,
                   const Relocate* relocate) {
    if (KIVO_TRY(same_file_system(hidden, target.parent_path()))) {
        if (relocate != nullptr)
            KIVO_TRY((*relocate)(hidden, old_place, target));
        failpoint("cache.move.relocated:" + target.filename().string());
        auto moved = sys::rename_noreplace(hidden, target);
        if (!moved) {
            if (relocate != nullptr)
                (void)(*relocate)(hidden, target, old_place);
            return moved;
        }
        return sys::fsync_directory(target.parent_path());
    }
    const auto copy = target.parent_path() / (".moving-" + target.filename().string());
    KIVO_TRY(remove_tree(copy));  // a copy a crash interrupted
    durable::RemoveGuard cleanup(copy);
    KIVO_TRY(copy_tree(hidden, copy));
    if (relocate != nullptr)
        KIVO_TRY((*relocate)(copy, old_place, target));
    KIVO_TRY(sys::fsync_directory(copy.parent_path()));
    failpoint("cache.move.copied:" + target.filename().string());
    KIVO_TRY(sys::rename_noreplace(copy, target));
    cleanup.release();
    return sys::fsync_directory(target.parent_path());
}

Result<void> move_one(const fs::path& old_root, const fs::path& new_root, const char* name,
                      const Relocate* relocate) {
    const fs::path old_place = old_root / name;
    const fs::path hidden = old_root / (std::string(".moved-") + name);
    const fs::path target = new_root / name;

    std::vector<sys::Fd> locks;  // held until the move is done
    if (KIVO_TRY(present(hidden))) {
        if (KIVO_TRY(present(target)))
            return remove_tree(hidden);  // placed before a crash; only the old copy is left
    } else {
        if (!KIVO_TRY(present(old_place)) || KIVO_TRY(present(target)))
            return {};  // nothing to move, or a newer one that must not be replaced
        locks = KIVO_TRY(lock_libraries(old_place));
        KIVO_TRY(sys::rename_noreplace(old_place, hidden));
        KIVO_TRY(sys::fsync_directory(old_root));
        failpoint(std::string("cache.move.hidden:") + name);
    }
    if (auto placed = place(hidden, old_place, target, relocate); !placed) {
        (void)sys::rename_noreplace(hidden, old_place);  // back where it was
        return placed;
    }
    failpoint(std::string("cache.move.placed:") + name);
    KIVO_TRY(remove_tree(hidden));
    return sys::fsync_directory(old_root);
}

}  // namespace

Result<fs::path> root(const Folders& folders) {
    return named(folders.cache);
}

Result<fs::path> kept_root(const Folders& folders) {
#ifdef __APPLE__
    return root(folders);
#else
    return named(folders.data);
#endif
}

Result<fs::path> state_root(const Folders& folders) {
#ifdef __APPLE__
    return root(folders);
#else
    return named(folders.state);
#endif
}

std::optional<fs::path> previous_root(const Folders& folders) {
#ifdef __APPLE__
    (void)folders;
    return std::nullopt;
#else
    if (!folders.home)
        return std::nullopt;
    return *folders.home / ".cache" / folder_name;
#endif
}

Result<void> move_previous(const Folders& folders, const Relocate& relocate) {
    const auto old_root = previous_root(folders);
    if (!old_root || !KIVO_TRY(present(*old_root)))
        return {};
    const auto kept = KIVO_TRY(kept_root(folders));
    const auto state = KIVO_TRY(state_root(folders));
    KIVO_TRY(sys::create_directories(kept));
    KIVO_TRY(sys::create_directories(state));
    // One mover at a time, across processes: the others wait here and then find nothing
    // left to move.
    auto lock = KIVO_TRY(sys::open(kept, O_RDONLY | O_DIRECTORY));
    KIVO_TRY(sys::lock_exclusive(lock));
    for (const auto& item : moved_names) {
        const fs::path& target_root = item.state ? state : kept;
        if (target_root == *old_root)
            continue;
        const bool libraries = std::string_view(item.name) == "libraries";
        KIVO_TRY(move_one(*old_root, target_root, item.name,
                          libraries && relocate ? &relocate : nullptr));
    }
    return {};
}

}  // namespace kivo::cache
