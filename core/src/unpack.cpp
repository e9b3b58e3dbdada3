#include "kivo/unpack.hpp"

#include "kivo/digest.hpp"
#include "kivo/disk_space.hpp"
#include "kivo/durable.hpp"
#include "kivo/failpoint.hpp"
#include "kivo/gzip.hpp"
#include "kivo/launch.hpp"
#include "kivo/package.hpp"
#include "kivo/sys.hpp"
#include "kivo/tar.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

// Installs are staged in a randomly named directory beside the finished ones and published
// with one rename, so a "ready-" directory is always complete and a crash leaves at most a
// "kivo-stage-" directory for the next activation to remove.
namespace kivo::unpack {

namespace fs = std::filesystem;

namespace {

// What data passes through on its way from the archive to a file.
constexpr std::size_t copy_buffer = 128 * 1024;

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
// Its bytes count on `progress` when `counted`; its cancellation stops it either way.
class Gunzipped final : public tar::Source {
  public:
    Gunzipped(std::span<const std::uint8_t> archive, Progress* progress, bool counted = true)
        : stream_(archive, launch::max_app_bytes), scratch_(copy_buffer), progress_(progress),
          counted_(counted) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        KIVO_TRY(check_cancelled(progress_));
        const std::size_t got = KIVO_TRY(stream_.read(out));
        if (progress_ != nullptr && counted_)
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
    bool counted_;
};

// Makes the unpacked directories and files, writing (and, when asked, hashing) their bytes,
// on a second thread while this one inflates the next ones. Work is handed over in archive
// order and done in that order, so the first failure it meets is the one a single thread
// would have met first: it wins over any failure this thread meets later.
class FileWriter {
  public:
    explicit FileWriter(launch::KnownFiles* written) : written_(written) {
        for (auto& buffer : buffers_)
            buffer.resize(copy_buffer);
        for (std::size_t i = 0; i < buffers_.size(); ++i)
            free_.push_back(i);
        try {
            worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // Without a second thread the work is done at once, on this one.
        }
    }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter() { (void)finish({}); }

    // Makes a directory and its missing parents.
    Result<void> directory(fs::path target) {
        return submit(Task{Task::Kind::directory, std::move(target), {}, 0, 0});
    }

    // Makes a new file (and its missing parents), whose data follows.
    Result<void> open(fs::path target, std::string relative) {
        return submit(Task{Task::Kind::open, std::move(target), std::move(relative), 0, 0});
    }

    // Room for the file's next bytes; the same until `write` hands them over.
    Result<std::span<std::uint8_t>> buffer() {
        if (!slot_) {
            std::unique_lock lock(mutex_);
            freed_.wait(lock, [this] { return !free_.empty() || failure_; });
            if (failure_)
                return std::unexpected(*failure_);
            slot_ = free_.back();
            free_.pop_back();
        }
        return std::span(buffers_[*slot_]);
    }

    // Hands over the first `size` bytes of `buffer()`.
    Result<void> write(std::size_t size) {
        const std::size_t slot = *slot_;
        slot_.reset();
        return submit(Task{Task::Kind::data, {}, {}, slot, size});
    }

    // Ends the file: its mode is set and it is closed.
    Result<void> close(unsigned mode) { return submit(Task{Task::Kind::close, {}, {}, 0, mode}); }

    // Waits for the work handed over; the first failure in it, else `mine`.
    Result<void> finish(Result<void> mine) {
        if (worker_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            queued_.notify_one();
            worker_.join();
        }
        if (failure_)
            return std::unexpected(*failure_);
        return mine;
    }

  private:
    struct Task {
        enum class Kind { directory, open, data, close } kind;
        fs::path target;
        std::string relative;
        std::size_t slot;
        std::size_t size;  // of the data; the mode, for a close
    };

    Result<void> submit(Task task) {
        if (!worker_.joinable()) {
            if (failure_)
                return std::unexpected(*failure_);
            run(task);
            if (task.kind == Task::Kind::data)
                free_.push_back(task.slot);
            if (failure_)
                return std::unexpected(*failure_);
            return {};
        }
        {
            std::lock_guard lock(mutex_);
            if (failure_)
                return std::unexpected(*failure_);
            tasks_.push_back(std::move(task));
        }
        queued_.notify_one();
        return {};
    }

    void work() {
        for (;;) {
            Task task;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
                if (tasks_.empty())
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
                if (failure_) {
                    // Past a failure the work is only passed over.
                    if (task.kind == Task::Kind::data)
                        free_.push_back(task.slot);
                    continue;
                }
            }
            run(task);
            {
                std::lock_guard lock(mutex_);
                if (task.kind == Task::Kind::data)
                    free_.push_back(task.slot);
            }
            freed_.notify_one();
        }
    }

    // Only the thread doing the work touches the file system and the file's state.
    void run(Task& task) {
        Result<void> done;
        switch (task.kind) {
        case Task::Kind::directory:
            done = sys::create_directories(task.target);
            break;
        case Task::Kind::open:
            done = open_file(task);
            break;
        case Task::Kind::data: {
            const auto bytes = std::span(buffers_[task.slot]).first(task.size);
            done = sys::write_all(fd_, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
            if (done && written_ != nullptr)
                hash_.update(bytes);
            size_ += task.size;
            break;
        }
        case Task::Kind::close:
            if (::fchmod(fd_.get(), static_cast<mode_t>(task.size)) != 0)
                done = std::unexpected(Error::last_os_error());
            else if (written_ != nullptr)
                written_->insert_or_assign(std::move(relative_),
                                           launch::KnownFile{size_, hash_.finish()});
            fd_.reset();
            break;
        }
        if (!done) {
            std::lock_guard lock(mutex_);
            failure_ = done.error();
            freed_.notify_one();
        }
    }

    Result<void> open_file(Task& task) {
        // Files mostly come several to a folder: the one made last needs no second look.
        fs::path parent = task.target.parent_path();
        if (parent != made_) {
            KIVO_TRY(sys::create_directories(parent));
            made_ = std::move(parent);
        }
        fd_ = KIVO_TRY(sys::open(task.target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
        relative_ = std::move(task.relative);
        size_ = 0;
        return {};
    }

    launch::KnownFiles* written_;
    // 4 MiB ahead: the inflating goes on while the writer waits for a turn on a busy machine.
    std::array<std::vector<std::uint8_t>, 32> buffers_;
    std::optional<std::size_t> slot_;

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable freed_;
    std::deque<Task> tasks_;
    std::vector<std::size_t> free_;
    std::optional<Error> failure_;
    bool stopping_ = false;

    fs::path made_;
    sys::Fd fd_;
    std::string relative_;
    std::uint64_t size_ = 0;
    Sha256 hash_;
    std::thread worker_;
};

Result<void> write_entry(tar::Stream& reader, const tar::Entry& entry, fs::path target,
                         std::string relative, FileWriter& writer) {
    if (!target.has_parent_path() || target.filename().empty())
        return std::unexpected(Error::invalid("Invalid archive path"));
    KIVO_TRY(writer.open(std::move(target), std::move(relative)));
    std::uint64_t written = 0;
    while (written < entry.size) {
        const auto buffer = KIVO_TRY(writer.buffer());
        const std::size_t got = KIVO_TRY(reader.read(buffer));
        if (got == 0)
            break;
        KIVO_TRY(writer.write(got));
        written += got;
    }
    if (written < entry.size)
        return std::unexpected(Error::invalid("Truncated app archive"));
    return writer.close(entry.mode & 0755);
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
    auto info = sys::lstat(path);
    return info && S_ISREG(info->st_mode) && (info->st_mode & 0111) != 0;
}

}  // namespace

std::uint64_t expanded_size(std::span<const std::uint8_t> archive) {
    if (archive.size() < 4)
        return archive.size();
    return expanded_size(archive.size(), archive.last<4>());
}

std::uint64_t expanded_size(std::uint64_t archive_size, std::span<const std::uint8_t, 4> tail) {
    std::uint64_t trailer = 0;
    for (std::size_t i = 0; i < 4; ++i)
        trailer |= std::uint64_t{tail[i]} << (8 * i);
    // Deflate never shrinks data by more than its few block headers, so a trailer below the
    // archive's own size has wrapped past 4 GiB or belongs to the last of several members;
    // either way the archive's size is the least it can need.
    return std::min(std::max<std::uint64_t>(trailer, archive_size), launch::max_app_bytes);
}

namespace {

// What the tree takes on the disk, entry by entry, as `tree_bytes` counts it.
class TreeCount {
  public:
    explicit TreeCount(std::uint64_t block) : block_(std::max<std::uint64_t>(block, 1)) {}

    // Counts a file or a folder (any other entry is refused by unpacking and counts nothing).
    void add(const tar::Entry& entry, fs::path relative) {
        if (entry.type == tar::Type::File) {
            // No file holds more than unpacking ever reads.
            const std::uint64_t size = std::min(entry.size, launch::max_app_bytes);
            files_ += (size / block_ + (size % block_ != 0 ? 1 : 0)) * block_;
            relative = relative.parent_path();
        } else if (entry.type != tar::Type::Directory) {
            return;
        }
        // A folder already counted has its parents counted too.
        for (fs::path folder = std::move(relative);
             !folder.empty() && folders_.insert(folder).second;)
            folder = folder.parent_path();
    }

    // The staging folder, its "app" folder and the checksum file included.
    [[nodiscard]] std::uint64_t bytes() const { return files_ + (folders_.size() + 3) * block_; }

  private:
    std::uint64_t block_;
    std::uint64_t files_ = 0;
    // Named in the archive or made for a file's path, each once.
    std::set<fs::path> folders_;
};

}  // namespace

Result<std::uint64_t> tree_bytes(std::span<const std::uint8_t> archive, std::uint64_t block,
                                 Progress* progress) {
    Gunzipped source(archive, progress, false);
    tar::Stream reader(source);
    TreeCount count(block);
    std::uint64_t entries = 0;
    while (auto entry = KIVO_TRY(reader.next())) {
        // What unpacking refuses ends the count: it is refused before it costs any room.
        auto relative = safe_relative(entry->path);
        if (++entries > max_archive_entries || !relative ||
            (entry->type != tar::Type::File && entry->type != tar::Type::Directory))
            break;
        count.add(*entry, std::move(*relative));
    }
    return count.bytes();
}

Result<Room> require_space(std::span<const std::uint8_t> archive, const fs::path& path,
                           std::uint64_t besides, Progress* progress) {
    const std::uint64_t expanded = expanded_size(archive);
    const std::uint64_t block = KIVO_TRY(disk_space::block_size(path));
    const std::uint64_t free = KIVO_TRY(disk_space::free_bytes(path));
    const Room room{free - std::min(free, besides), block};
    // The most the tar's size leaves room for: every entry it can hold (one per tar block, up
    // to the limit) a block bigger than its share of the tar. When that fits, no header need
    // be read, which would cost a second gunzip of the whole archive; what a trailer that
    // says too little, or folders made for deep paths, take past it is met while unpacking.
    const std::uint64_t entries = std::min(max_archive_entries, expanded / tar::block_size);
    const std::uint64_t most =
        expanded + entries * (block > tar::block_size ? block - tar::block_size : 0) + 3 * block;
    if (besides + most <= free)
        return room;
    auto exact = tree_bytes(archive, block, progress);
    if (!exact && exact.error().failure_kind() == FailureKind::cancelled)
        return std::unexpected(std::move(exact).error());
    // Damaged data is for unpacking to refuse in its own words; the trailer's figure stands.
    const std::uint64_t needed = besides + (exact ? *exact : expanded);
    if (needed > free)
        return std::unexpected(disk_space::not_enough(needed, free));
    return room;
}

namespace {

// The tree has grown past the room it was given: refused with what it would take in all.
Error out_of_room(std::span<const std::uint8_t> archive, const Room& room, std::uint64_t counted,
                  Progress* progress) {
    auto whole = tree_bytes(archive, room.block, progress);
    if (!whole && whole.error().failure_kind() == FailureKind::cancelled)
        return std::move(whole).error();
    return disk_space::not_enough(std::max(whole.value_or(0), counted), room.free);
}

Result<void> extract_entries(std::span<const std::uint8_t> archive, const fs::path& destination,
                             Progress* progress, FileWriter& writer, const Room* room) {
    if (progress != nullptr)
        progress->begin(Phase::unpack, expanded_size(archive));
    failpoint("unpack.unpacking");
    // gunzip, tar and files through fixed buffers: memory stays the same whatever the
    // archive expands to.
    Gunzipped source(archive, progress);
    tar::Stream reader(source);
    TreeCount count(room != nullptr ? room->block : 1);
    std::uint64_t entries = 0;
    while (auto entry = KIVO_TRY(reader.next())) {
        if (++entries > max_archive_entries)
            return std::unexpected(Error::invalid("App archive contains too many entries"));
        const fs::path relative = KIVO_TRY(safe_relative(entry->path));
        // Met before the entry is made, so the disk never fills past the room measured.
        if (room != nullptr) {
            count.add(*entry, relative);
            if (count.bytes() > room->free)
                return std::unexpected(out_of_room(archive, *room, count.bytes(), progress));
        }
        fs::path target = destination / relative;
        switch (entry->type) {
        case tar::Type::File:
            KIVO_TRY(write_entry(reader, *entry, std::move(target), relative.string(), writer));
            break;
        case tar::Type::Directory:
            KIVO_TRY(writer.directory(std::move(target)));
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
    return {};
}

}  // namespace

Result<void> extract_app_archive(std::span<const std::uint8_t> archive, const fs::path& destination,
                                 Progress* progress, launch::KnownFiles* written,
                                 const Room* room) {
    FileWriter writer(written);
    KIVO_TRY(writer.finish(extract_entries(archive, destination, progress, writer, room)));
    if (progress != nullptr)
        progress->finish();
    return {};
}

Result<fs::path> install(std::span<const std::uint8_t> archive, const fs::path& install_directory,
                         Progress* progress, package::Layout layout) {
    return KIVO_TRY(install_tree(archive, install_directory, std::nullopt, progress, layout))
        .bundle;
}

Result<InstalledTree> install_tree(std::span<const std::uint8_t> archive,
                                   const fs::path& install_directory,
                                   std::optional<std::string_view> reference, Progress* progress,
                                   package::Layout layout) {
    const std::uint64_t expanded = expanded_size(archive);
    if (progress != nullptr) {
        progress->expect(Phase::unpack, expanded);
        progress->expect(Phase::check, expanded);
    }
    const bool exists = KIVO_TRY(sys::exists(install_directory));
    for (const auto& entry : exists ? KIVO_TRY(sys::list_directory(install_directory))
                                    : std::vector<fs::directory_entry>()) {
        const fs::path ready = entry.path();
        auto info = sys::lstat(ready);
        if (!ready.filename().string().starts_with("ready-") || !info || !S_ISDIR(info->st_mode))
            continue;
        auto recorded = sys::read_file(ready / "checksum");
        if (!recorded || (reference && *reference != *recorded))
            continue;
        auto actual = launch::app_tree_checksum(ready / "app", progress);
        if (!actual || *actual != *recorded)
            continue;
        if (auto kept = package::entry_of(ready / "app", layout))
            return InstalledTree{*kept, *recorded};
    }

    // Checked before anything is created, so that a full disk is left as it was.
    const Room room = KIVO_TRY(require_space(archive, install_directory, 0, progress));
    KIVO_TRY(sys::create_directories(install_directory));
    const fs::path staging =
        KIVO_TRY(durable::create_temp_directory(install_directory, "kivo-stage-"));
    durable::RemoveGuard cleanup(staging);
    if (::mkdir((staging / "app").c_str(), 0777) != 0)
        return std::unexpected(Error::last_os_error());
    launch::KnownFiles written;
    KIVO_TRY(extract_app_archive(archive, staging / "app", progress, &written, &room));
    failpoint("unpack.extracted");
    const fs::path entry = KIVO_TRY(package::entry_of(staging / "app", layout));
    if (entry.filename().empty())
        return std::unexpected(Error::invalid("Missing app entry point"));
    // The files' digests come from the bytes as they were written, not from reading them back.
    const std::string checksum =
        KIVO_TRY(launch::app_tree_checksum(staging / "app", progress, written));
    {
        auto fd = KIVO_TRY(sys::open(staging / "checksum", O_WRONLY | O_CREAT | O_EXCL, 0644));
        KIVO_TRY(sys::write_all(fd, checksum));
        KIVO_TRY(sys::fsync(fd));
    }
    // The checksum's name must be on disk before the rename publishes the directory, or a
    // power cut could leave a "ready-" directory without it.
    KIVO_TRY(sys::fsync_directory(staging));
    failpoint("unpack.checksum_written");
    // The last moment a cancellation can leave the library as it was.
    KIVO_TRY(check_cancelled(progress));
    const std::string ready_name = "ready-" + staging.filename().string();
    KIVO_TRY(sys::rename_noreplace(staging, install_directory / ready_name));
    cleanup.release();
    failpoint("unpack.renamed");
    // The install is complete either way; flushing only makes it survive a power cut.
    (void)sys::fsync_directory(install_directory);
    const fs::path root = install_directory / ready_name / "app";
    switch (layout) {
    case package::Layout::macos_bundle:
        return InstalledTree{root / entry.filename(), checksum};
    case package::Layout::linux_executable:
        return InstalledTree{root, checksum};
    }
    return InstalledTree{root, checksum};
}

Result<void> validate_archive(std::span<const std::uint8_t> archive, std::string_view target) {
    std::string pattern = (fs::temp_directory_path() / "kivo-validate-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(Error::last_os_error());
    const ScratchDirectory scratch{pattern};
    KIVO_TRY(extract_app_archive(archive, scratch.path));

    switch (package::layout_of(target)) {
    case package::Layout::macos_bundle: {
        const fs::path bundle = KIVO_TRY(launch::find_app_bundle(scratch.path));
        for (const auto& entry : KIVO_TRY(sys::list_directory(bundle / "Contents" / "MacOS")))
            if (executable_file(entry.path()))
                return {};
        return std::unexpected(Error::invalid("Missing executable inside Contents/MacOS"));
    }
    case package::Layout::linux_executable:
        KIVO_TRY(package::root_executable(scratch.path));
        return {};
    }
    return {};
}

}  // namespace kivo::unpack
