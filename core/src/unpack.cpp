#include "kivo/unpack.hpp"

#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/disk_space.hpp"
#include "kivo/durable.hpp"
#include "kivo/failpoint.hpp"
#include "kivo/gzip.hpp"
#include "kivo/sys.hpp"
#include "kivo/tar.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Installs are staged in a randomly named directory beside the finished ones and published
// with one rename, so a "ready-" directory is always complete and a crash leaves at most a
// "kivo-stage-" directory for the next activation to remove.
namespace kivo::unpack {

namespace fs = std::filesystem;

namespace {

// An installed tree that no longer matches its checksum: the page offers to repair it.
Error damaged() {
    return Error::invalid("Invalid or damaged installation; reinstall the game")
        .with_failure_kind(FailureKind::damaged_install);
}
constexpr std::string_view not_one_bundle = "Expected one top-level macOS .app bundle";

// What data passes through on its way from the archive to a file, and into a hash.
constexpr std::size_t copy_buffer = 128 * 1024;
constexpr std::size_t hash_buffer = 128 * 1024;

Error fs_error(const std::error_code& code) {
    return Error::io(code.value());
}

// The entries of a directory, in listing order.
Result<std::vector<fs::directory_entry>> list(const fs::path& directory) {
    std::error_code code;
    fs::directory_iterator it(directory, code);
    if (code)
        return std::unexpected(fs_error(code));
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(code)) {
        if (code)
            return std::unexpected(fs_error(code));
        entries.push_back(*it);
    }
    if (code)
        return std::unexpected(fs_error(code));
    return entries;
}

// The type and mode of a path, links not followed.
Result<struct stat> lstat(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::unexpected(Error::last_os_error());
    return info;
}

// The archive path as plain components: "." and empty components dropped; a root or ".."
// refuses it.
Result<fs::path> safe_relative(std::string_view path) {
    if (path.starts_with('/'))
        return std::unexpected(Error::invalid("Invalid app archive path"));
    fs::path relative;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return std::unexpected(Error::invalid("Invalid app archive path"));
        relative /= std::string(part);
    }
    return relative;
}

// The unpacked tar of a gzip archive, cut off at the cap: bytes past it are never looked at,
// so the tar then ends early and reads as truncated.
class Gunzipped final : public tar::Source {
  public:
    Gunzipped(std::span<const std::uint8_t> archive, Progress* progress)
        : stream_(archive, max_app_bytes), scratch_(copy_buffer), progress_(progress) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        const std::size_t got = KIVO_TRY(stream_.read(out));
        if (progress_ != nullptr)
            progress_->advance(got);
        return got;
    }

    Result<std::uint64_t> skip(std::uint64_t count) override {
        std::uint64_t skipped = 0;
        while (skipped < count) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(scratch_.size(), count - skipped));
            const std::size_t got = KIVO_TRY(read(std::span(scratch_).first(want)));
            if (got == 0)
                break;
            skipped += got;
        }
        return skipped;
    }

    // Reads on to the end (or the cap), so that damage after the tar's last block fails the
    // archive as surely as damage inside it.
    Result<void> finish() {
        while (KIVO_TRY(read(scratch_)) > 0) {
        }
        return {};
    }

  private:
    gzip::Stream stream_;
    std::vector<std::uint8_t> scratch_;
    Progress* progress_;
};

Result<void> write_entry(tar::Stream& reader, const tar::Entry& entry, const fs::path& target,
                         std::span<std::uint8_t> buffer) {
    if (!target.has_parent_path() || target.filename().empty())
        return std::unexpected(Error::invalid("Invalid archive path"));
    KIVO_TRY(sys::create_directories(target.parent_path()));
    auto fd = KIVO_TRY(sys::open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    std::uint64_t written = 0;
    while (written < entry.size) {
        const std::size_t got = KIVO_TRY(reader.read(buffer));
        if (got == 0)
            break;
        KIVO_TRY(sys::write_all(fd, {reinterpret_cast<const char*>(buffer.data()), got}));
        written += got;
    }
    if (written < entry.size)
        return std::unexpected(Error::invalid("Truncated app archive"));
    if (::fchmod(fd.get(), entry.mode & 0755) != 0)
        return std::unexpected(Error::last_os_error());
    return {};
}

// A regular file the walk met, hashed once the walk is over.
struct TreeFile {
    std::string relative;
    unsigned mode;
    fs::path path;
};

// Walks the tree under `directory` (whose path relative to the root is `prefix`) in listing
// order, applying the limits and refusals as it goes; files are only noted, to be hashed
// after. `failure` is the first refusal met, after the files in `files` and before any other.
struct TreeWalk {
    std::map<std::string, std::pair<unsigned, std::string>> tree;
    std::vector<TreeFile> files;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;

    Result<void> walk(const fs::path& directory, const std::string& prefix) {
        for (const auto& entry : KIVO_TRY(list(directory))) {
            if (++entries > max_tree_entries)
                return std::unexpected(Error::invalid("Invalid cached app"));
            const std::string name = entry.path().filename().string();
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            if (!utf8_ok(relative))
                return std::unexpected(Error::invalid("Invalid cache path"));
            const auto info = KIVO_TRY(lstat(entry.path()));
            if (S_ISDIR(info.st_mode)) {
                tree.emplace(relative, std::pair{0u, std::string("directory")});
                KIVO_TRY(walk(entry.path(), relative));
            } else if (S_ISREG(info.st_mode)) {
                bytes += static_cast<std::uint64_t>(info.st_size);
                if (bytes > max_app_bytes)
                    return std::unexpected(Error::invalid("Invalid cached app size"));
                files.push_back(
                    {relative, static_cast<unsigned>(info.st_mode & 0777), entry.path()});
            } else {
                return std::unexpected(Error::invalid("Invalid cached app entry"));
            }
        }
        return {};
    }
};

// The SHA-256 of a file's content. Every byte read counts against the tree's size limit in
// `read`, so a file that grows behind the walk's back cannot make the check read without end.
Result<std::string> hash_file(const fs::path& path, std::span<std::uint8_t> buffer,
                              std::atomic<std::uint64_t>& read, Progress* progress) {
    return file_digest(path, buffer, [&](std::uint64_t size) -> Result<void> {
        if (read.fetch_add(size) + size > max_app_bytes)
            return std::unexpected(Error::invalid("Invalid cached app size"));
        if (progress != nullptr)
            progress->advance(size);
        return {};
    });
}

// The digests of `files`, in order, hashed on up to one thread per processor. When some fail,
// the first in walk order is the answer, as if they had been hashed one after another.
Result<std::vector<std::string>> hash_files(const std::vector<TreeFile>& files,
                                            Progress* progress) {
    std::vector<Result<std::string>> digests(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{files.size()};
    std::atomic<std::uint64_t> read{0};
    const auto work = [&] {
        std::vector<std::uint8_t> buffer(hash_buffer);
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            // A failure before this file decides the answer already.
            if (i > first_failure.load())
                continue;
            digests[i] = hash_file(files[i].path, buffer, read, progress);
            if (digests[i])
                continue;
            std::size_t earliest = first_failure.load();
            while (i < earliest && !first_failure.compare_exchange_weak(earliest, i)) {
            }
        }
    };
    const std::size_t workers =
        std::min<std::size_t>(files.size(), std::max(1u, std::thread::hardware_concurrency()));
    {
        std::vector<std::jthread> helpers;
        try {
            for (std::size_t w = 1; w < workers; ++w)
                helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads only make it slower; the ones started and this one do the rest.
        }
        work();
    }
    if (first_failure < files.size())
        return std::unexpected(digests[first_failure].error());
    std::vector<std::string> out;
    out.reserve(files.size());
    for (auto& digest : digests)
        out.push_back(std::move(*digest));
    return out;
}

// A directory that is removed with its content when validation ends.
struct ScratchDirectory {
    fs::path path;
    ~ScratchDirectory() {
        std::error_code ignored;  // nothing useful to do if the system's temp folder fails us
        fs::remove_all(path, ignored);
    }
};

bool executable_file(const fs::path& path) {
    auto info = lstat(path);
    return info && S_ISREG(info->st_mode) && (info->st_mode & 0111) != 0;
}

}  // namespace

std::uint64_t expanded_size(std::span<const std::uint8_t> archive) {
    std::uint64_t trailer = 0;
    if (archive.size() >= 4)
        for (std::size_t i = 0; i < 4; ++i)
            trailer |= std::uint64_t{archive[archive.size() - 4 + i]} << (8 * i);
    // Deflate never shrinks data by more than its few block headers, so a trailer below the
    // archive's own size has wrapped past 4 GiB or belongs to the last of several members;
    // either way the archive's size is the least it can need.
    return std::min(std::max<std::uint64_t>(trailer, archive.size()), max_app_bytes);
}

Result<void> extract_app_archive(std::span<const std::uint8_t> archive, const fs::path& destination,
                                 Progress* progress) {
    if (progress != nullptr)
        progress->begin(Phase::unpack, expanded_size(archive));
    // gunzip, tar and files through fixed buffers: memory stays the same whatever the
    // archive expands to.
    Gunzipped source(archive, progress);
    tar::Stream reader(source);
    std::vector<std::uint8_t> buffer(copy_buffer);
    std::uint64_t entries = 0;
    while (auto entry = KIVO_TRY(reader.next())) {
        if (++entries > max_archive_entries)
            return std::unexpected(Error::invalid("App archive contains too many entries"));
        const fs::path target = destination / KIVO_TRY(safe_relative(entry->path));
        switch (entry->type) {
        case tar::Type::File:
            KIVO_TRY(write_entry(reader, *entry, target, buffer));
            break;
        case tar::Type::Directory:
            KIVO_TRY(sys::create_directories(target));
            break;
        case tar::Type::HardLink:
        case tar::Type::Symlink:
        case tar::Type::CharDevice:
        case tar::Type::BlockDevice:
        case tar::Type::Fifo:
        case tar::Type::Other:
            return std::unexpected(
                Error::invalid("App archive contains an unsupported entry type"));
        }
    }
    KIVO_TRY(source.finish());
    if (progress != nullptr)
        progress->finish();
    return {};
}

Result<fs::path> find_app_bundle(const fs::path& directory) {
    const auto entries = KIVO_TRY(list(directory));
    if (entries.empty())
        return std::unexpected(Error::invalid("Empty app archive"));
    if (entries.size() > 1)
        return std::unexpected(Error::invalid(not_one_bundle));
    const fs::path bundle = entries.front().path();
    auto info = lstat(bundle);
    auto plist = lstat(bundle / "Contents" / "Info.plist");
    if (!info || !S_ISDIR(info->st_mode) || bundle.extension() != ".app" || !plist ||
        !S_ISREG(plist->st_mode))
        return std::unexpected(Error::invalid(not_one_bundle));
    return bundle;
}

Result<std::string> file_digest(const fs::path& path, std::span<std::uint8_t> buffer,
                                const std::function<Result<void>(std::uint64_t)>& counted) {
    auto fd = KIVO_TRY(sys::open(path, O_RDONLY | O_NOFOLLOW));
    Sha256 hash;
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(Error::last_os_error());
        if (got == 0)
            return hash.finish();
        if (counted)
            KIVO_TRY(counted(static_cast<std::uint64_t>(got)));
        hash.update(buffer.first(static_cast<std::size_t>(got)));
    }
}

Result<std::string> app_tree_checksum(const fs::path& directory, Progress* progress) {
    TreeWalk walk;
    const auto walked = walk.walk(directory, "");
    if (progress != nullptr)
        progress->begin(Phase::check, walk.bytes);
    // The files before a refusal are read as well: a file that cannot be read comes first.
    auto digests = KIVO_TRY(hash_files(walk.files, progress));
    if (!walked)
        return std::unexpected(walked.error());
    if (progress != nullptr)
        progress->finish();
    for (std::size_t i = 0; i < walk.files.size(); ++i)
        walk.tree.emplace(std::move(walk.files[i].relative),
                          std::pair{walk.files[i].mode, std::move(digests[i])});
    std::string text = "{";
    for (const auto& [path, entry] : walk.tree) {
        if (text.size() > 1)
            text += ',';
        text += nlohmann::json(path).dump();
        text +=
            ":[" + std::to_string(entry.first) + "," + nlohmann::json(entry.second).dump() + "]";
    }
    text += '}';
    return digest(text);
}

Result<fs::path> install(std::span<const std::uint8_t> archive, const fs::path& install_directory,
                         Progress* progress) {
    const std::uint64_t expanded = expanded_size(archive);
    if (progress != nullptr) {
        progress->expect(Phase::unpack, expanded);
        progress->expect(Phase::check, expanded);
    }
    const bool exists = KIVO_TRY(sys::exists(install_directory));
    for (const auto& entry :
         exists ? KIVO_TRY(list(install_directory)) : std::vector<fs::directory_entry>()) {
        const fs::path ready = entry.path();
        auto info = lstat(ready);
        if (!ready.filename().string().starts_with("ready-") || !info || !S_ISDIR(info->st_mode))
            continue;
        auto recorded = sys::read_file(ready / "checksum");
        if (!recorded)
            continue;
        auto actual = app_tree_checksum(ready / "app", progress);
        if (!actual || *actual != *recorded)
            continue;
        if (auto bundle = find_app_bundle(ready / "app"))
            return *bundle;
    }

    // Checked before anything is created, so that a full disk is left as it was.
    KIVO_TRY(disk_space::require(install_directory, expanded));
    KIVO_TRY(sys::create_directories(install_directory));
    const fs::path staging =
        KIVO_TRY(durable::create_temp_directory(install_directory, "kivo-stage-"));
    durable::RemoveGuard cleanup(staging);
    if (::mkdir((staging / "app").c_str(), 0777) != 0)
        return std::unexpected(Error::last_os_error());
    KIVO_TRY(extract_app_archive(archive, staging / "app", progress));
    failpoint("unpack.extracted");
    const fs::path bundle = KIVO_TRY(find_app_bundle(staging / "app"));
    if (bundle.filename().empty())
        return std::unexpected(Error::invalid("Missing app entry point"));
    const std::string checksum = KIVO_TRY(app_tree_checksum(staging / "app", progress));
    {
        auto fd = KIVO_TRY(sys::open(staging / "checksum", O_WRONLY | O_CREAT | O_EXCL, 0644));
        KIVO_TRY(sys::write_all(fd, checksum));
        KIVO_TRY(sys::fsync(fd));
    }
    // The checksum's name must be on disk before the rename publishes the directory, or a
    // power cut could leave a "ready-" directory without it.
    KIVO_TRY(sys::fsync_directory(staging));
    failpoint("unpack.checksum_written");
    const std::string ready_name = "ready-" + staging.filename().string();
    KIVO_TRY(sys::rename_noreplace(staging, install_directory / ready_name));
    cleanup.release();
    failpoint("unpack.renamed");
    // The install is complete either way; flushing only makes it survive a power cut.
    (void)sys::fsync_directory(install_directory);
    return install_directory / ready_name / "app" / bundle.filename();
}

Result<void> open_installed(const fs::path& bundle, const Opener& opener) {
    const fs::path app = bundle.parent_path();
    const fs::path ready = app.parent_path();
    if (ready.empty() || ready == app)
        return std::unexpected(damaged());
    const std::string recorded = KIVO_TRY(sys::read_file(ready / "checksum"));
    if (KIVO_TRY(app_tree_checksum(app)) != recorded)
        return std::unexpected(damaged());
    if (KIVO_TRY(find_app_bundle(app)) != bundle)
        return std::unexpected(damaged());
    return open_app(bundle, opener);
}

Result<void> open_app(const fs::path& bundle, const Opener& opener) {
    if (KIVO_TRY(opener(bundle)) != 0)
        return std::unexpected(Error::invalid("macOS could not open this app"));
    return {};
}

Result<void> validate_archive(std::span<const std::uint8_t> archive, std::string_view target) {
    std::string pattern = (fs::temp_directory_path() / "kivo-validate-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(Error::last_os_error());
    const ScratchDirectory scratch{pattern};
    KIVO_TRY(extract_app_archive(archive, scratch.path));

    if (target.starts_with("macos-")) {
        const fs::path bundle = KIVO_TRY(find_app_bundle(scratch.path));
        for (const auto& entry : KIVO_TRY(list(bundle / "Contents" / "MacOS")))
            if (executable_file(entry.path()))
                return {};
        return std::unexpected(Error::invalid("Missing executable inside Contents/MacOS"));
    }
    int executables = 0;
    for (const auto& entry : KIVO_TRY(list(scratch.path)))
        if (executable_file(entry.path()))
            ++executables;
    if (executables == 0)
        return std::unexpected(Error::invalid(
            "Expected a Linux executable with execute permissions at the package root"));
    if (executables > 1)
        return std::unexpected(
            Error::invalid("Expected one executable at the root of this Linux package"));
    return {};
}

}  // namespace kivo::unpack
