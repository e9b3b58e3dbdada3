#include "kivo/repair.hpp"

#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/durable.hpp"
#include "kivo/failpoint.hpp"
#include "kivo/launch.hpp"
#include "kivo/sys.hpp"
#include "kivo/unpack.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <system_error>

namespace kivo::repair {

namespace fs = std::filesystem;

namespace {

// What the tree checksum sees of each entry, by path relative to the tree's root.
using Signatures = std::map<std::string, std::string>;

std::string content_digest(const fs::path& path) {
    std::vector<std::uint8_t> buffer(128 * 1024);
    auto digest = launch::file_digest(path, buffer);
    return digest ? *digest : "unreadable";
}

// Describes a tree that may be damaged in any way: links, special files, unreadable or
// oversized files and too many entries are described, never refused, since the point is to
// say what changed. The walk stops at twice the entries an installed tree may hold.
void describe(const fs::path& directory, const std::string& prefix, Signatures& out) {
    std::error_code code;
    for (fs::directory_iterator it(directory, code); !code && it != fs::directory_iterator();
         it.increment(code)) {
        if (out.size() >= 2 * launch::max_tree_entries)
            return;
        const std::string name = it->path().filename().string();
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) {
            out[relative] = "unreadable";
        } else if (S_ISDIR(info.st_mode)) {
            out[relative] = "directory";
            describe(it->path(), relative, out);
        } else if (!S_ISREG(info.st_mode)) {
            out[relative] = "other";
        } else if (static_cast<std::uint64_t>(info.st_size) > launch::max_app_bytes) {
            out[relative] = "oversized";
        } else {
            out[relative] = std::to_string(info.st_mode & 0777) + " " + content_digest(it->path());
        }
    }
}

std::vector<std::string> differences(const fs::path& before, const fs::path& after) {
    Signatures old_tree;
    Signatures new_tree;
    describe(before, "", old_tree);
    describe(after, "", new_tree);
    std::map<std::string, bool> paths;
    for (const auto& [path, signature] : old_tree) {
        const auto found = new_tree.find(path);
        paths[path] = found == new_tree.end() || found->second != signature;
    }
    for (const auto& [path, signature] : new_tree)
        if (!old_tree.contains(path))
            paths[path] = true;
    std::vector<std::string> differed;
    for (const auto& [path, differs] : paths)
        if (differs && utf8_ok(path))
            differed.push_back(path);
    return differed;
}

}  // namespace

Result<Repaired> rebuild(std::span<const std::uint8_t> archive, const fs::path& bundle,
                         Progress* progress, std::optional<std::string_view> reference,
                         package::Layout layout) {
    const fs::path app = package::root_of(bundle, layout);
    const fs::path ready = app.parent_path();
    const fs::path installs = ready.parent_path();
    if (bundle.filename().empty() || app.filename() != "app" ||
        !ready.filename().string().starts_with("ready-") || installs.empty())
        return std::unexpected(launch::damaged_installation());

    KIVO_TRY(sys::create_directories(installs));
    const std::uint64_t expanded = unpack::expanded_size(archive);
    if (progress != nullptr)
        progress->expect(Phase::check, expanded);
    const auto room = KIVO_TRY(unpack::require_space(archive, installs, 0, progress));
    const fs::path staging = KIVO_TRY(durable::create_temp_directory(installs, "kivo-stage-"));
    // Removes the staging directory on failure, and the damaged tree once swapped into it.
    durable::RemoveGuard cleanup(staging);
    if (::mkdir((staging / "app").c_str(), 0777) != 0)
        return std::unexpected(Error::last_os_error());
    KIVO_TRY(unpack::extract_app_archive(archive, staging / "app", progress, nullptr, &room));
    const fs::path fresh = KIVO_TRY(package::entry_of(staging / "app", layout));
    if (fresh.filename() != bundle.filename())
        return std::unexpected(launch::damaged_installation());
    const std::string checksum = KIVO_TRY(launch::app_tree_checksum(staging / "app", progress));
    // The installation's checksum must be met: the archive then rebuilds exactly what was
    // installed. The launcher's own copy is the reference where there is one; the file beside
    // the tree only for installs made before that copy was kept, and only while it is well
    // formed (one that is gone or garbled was part of the damage).
    if (reference) {
        if (*reference != checksum)
            return std::unexpected(launch::damaged_installation());
    } else if (auto recorded = sys::read_file(ready / "checksum");
               recorded && hex_ok(*recorded, 64, HexCase::lower) && *recorded != checksum) {
        return std::unexpected(launch::damaged_installation());
    }
    {
        auto fd = KIVO_TRY(sys::open(staging / "checksum", O_WRONLY | O_CREAT | O_EXCL, 0644));
        KIVO_TRY(sys::write_all(fd, checksum));
        KIVO_TRY(sys::fsync(fd));
    }
    KIVO_TRY(sys::fsync_directory(staging));

    Repaired repaired{differences(app, staging / "app"), bundle, checksum};
    failpoint("repair.checked");
    // The last moment a cancellation leaves the damaged tree as it was.
    KIVO_TRY(check_cancelled(progress));
    struct stat info {};
    if (::lstat(ready.c_str(), &info) == 0) {
        KIVO_TRY(sys::exchange(staging, ready));
    } else {
        KIVO_TRY(sys::rename_noreplace(staging, ready));
        cleanup.release();
    }
    failpoint("repair.swapped");
    // The repair is complete either way; flushing only makes it survive a power cut.
    (void)sys::fsync_directory(installs);
    return repaired;
}

}  // namespace kivo::repair
