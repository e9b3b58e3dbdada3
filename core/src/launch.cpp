#include "kivo/launch.hpp"

#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/failpoint.hpp"
#include "kivo/sha256_lanes.hpp"
#include "kivo/sys.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::launch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_one_bundle = "Expected one top-level macOS .app bundle";

// What data passes through on its way from a file into a hash.
constexpr std::size_t hash_buffer = 128 * 1024;

// A regular file the walk met, hashed once the walk is over.
struct TreeFile {
    std::string relative;
    unsigned mode;
    std::uint64_t size;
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
        for (const auto& entry : KIVO_TRY(sys::list_directory(directory))) {
            if (++entries > max_tree_entries)
                return std::unexpected(Error::invalid("Invalid cached app"));
            const std::string name = entry.path().filename().string();
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            if (!utf8_ok(relative))
                return std::unexpected(Error::invalid("Invalid cache path"));
            const auto info = KIVO_TRY(sys::lstat(entry.path()));
            if (S_ISDIR(info.st_mode)) {
                tree.emplace(relative, std::pair{0u, std::string("directory")});
                KIVO_TRY(walk(entry.path(), relative));
            } else if (S_ISREG(info.st_mode)) {
                bytes += static_cast<std::uint64_t>(info.st_size);
                if (bytes > max_app_bytes)
                    return std::unexpected(Error::invalid("Invalid cached app size"));
                files.push_back({relative, static_cast<unsigned>(info.st_mode & 0777),
                                 static_cast<std::uint64_t>(info.st_size), entry.path()});
            } else {
                return std::unexpected(Error::invalid("Invalid cached app entry"));
            }
        }
        return {};
    }
};

// What the workers hashing a tree share: the files, the digests (in walk order), the next
// file to take, the earliest failure and the bytes read so far.
struct TreeHashing {
    const std::vector<TreeFile>& files;
    const KnownFiles* known;
    Progress* progress;
    std::vector<Result<std::string>> digests;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure;
    std::atomic<std::uint64_t> read{0};

    TreeHashing(const std::vector<TreeFile>& f, const KnownFiles* k, Progress* p)
        : files(f), known(k), progress(p), digests(f.size()), first_failure(f.size()) {}

    /// The next file this worker must hash itself; nothing when none is left. Files known
    /// already and files after a failure are settled on the way.
    std::optional<std::size_t> take() {
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            // A failure before this file decides the answer already.
            if (i > first_failure.load())
                continue;
            digests[i] = known_digest(files[i]);
            if (!digests[i])
                failed(i);
            else if (digests[i]->empty())
                return i;
        }
        return std::nullopt;
    }

    /// The digest `known` holds for the file, counted as if it had been read; an empty one
    /// when it holds none of that size, and the file must be read.
    Result<std::string> known_digest(const TreeFile& file) {
        if (known == nullptr)
            return std::string();
        const auto found = known->find(file.relative);
        if (found == known->end() || found->second.size != file.size)
            return std::string();
        KIVO_TRY(counted(file.size));
        return found->second.digest;
    }

    void settle(std::size_t i, Result<std::string> digest) {
        digests[i] = std::move(digest);
        if (!digests[i])
            failed(i);
    }

    void failed(std::size_t i) {
        std::size_t earliest = first_failure.load();
        while (i < earliest && !first_failure.compare_exchange_weak(earliest, i)) {
        }
    }

    /// Counts `size` bytes read of a file: the limit, cancellation and progress. Every byte
    /// read counts against the tree's size limit, so a file that grows behind the walk's back
    /// cannot make the check read without end.
    Result<void> counted(std::uint64_t size) {
        if (read.fetch_add(size) + size > max_app_bytes)
            return std::unexpected(Error::invalid("Invalid cached app size"));
        KIVO_TRY(check_cancelled(progress));
        if (progress != nullptr)
            progress->advance(size);
        return {};
    }
};

// One file at a time through `Sha256`.
void hash_one_by_one(TreeHashing& shared) {
    std::vector<std::uint8_t> buffer(hash_buffer);
    while (const auto i = shared.take())
        shared.settle(*i, file_digest(shared.files[*i].path, buffer,
                                      [&](std::uint64_t size) { return shared.counted(size); }));
}

// Up to sixteen files at a time, side by side in the lanes of `sha256_lanes`, each read a
// piece at a time into its own part of one buffer. When no file is left to start and fewer
// than half the lanes are busy, the rest are finished one by one, as a lane costs a sixteenth
// of a pass whether it is busy or not.
class LaneHashing {
  public:
    explicit LaneHashing(TreeHashing& shared)
        : shared_(shared), arena_(sha256_lanes::count * lane_bytes) {}

    void run() {
        bool more = true;
        for (;;) {
            for (std::size_t l = 0; l < lanes_.size() && more; ++l)
                if (!lanes_[l].file)
                    more = start(l);
            std::size_t busy = 0;
            for (std::size_t l = 0; l < lanes_.size(); ++l)
                if (lanes_[l].file && !refill(l))
                    ++busy;
            if (busy == 0) {
                if (!more)
                    return;
                continue;
            }
            if (!more && busy < sha256_lanes::count / 2) {
                for (std::size_t l = 0; l < lanes_.size(); ++l)
                    while (lanes_[l].file && !refill(l))
                        hash_alone(l);
                return;
            }
            hash_side_by_side();
        }
    }

  private:
    // Each lane's part of the arena: big enough that reading costs few calls, small enough
    // that all sixteen stay in the core's cache.
    static constexpr std::size_t lane_bytes = 32 * 1024;

    struct Lane {
        std::optional<std::size_t> file;
        sys::Fd fd;
        std::uint64_t length = 0;  // bytes already in the state
        std::size_t begin = 0;     // the bytes read and not yet hashed, in the lane's part
        std::size_t end = 0;
    };

    std::uint8_t* part(std::size_t l) { return arena_.data() + l * lane_bytes; }

    /// Puts the next file in lane `l`; false when none is left.
    bool start(std::size_t l) {
        for (;;) {
            const auto i = shared_.take();
            if (!i)
                return false;
            auto fd = sys::open(shared_.files[*i].path, O_RDONLY | O_NOFOLLOW);
            if (!fd) {
                shared_.settle(*i, std::unexpected(fd.error()));
                continue;
            }
            lanes_[l] = Lane{*i, std::move(*fd), 0, 0, 0};
            states_[l] = sha256_lanes::initial;
            return true;
        }
    }

    /// Makes sure the lane holds a whole block to hash; true when it no longer needs one (its
    /// file is done, failed or no longer matters), the lane then being free.
    bool refill(std::size_t l) {
        Lane& lane = lanes_[l];
        const std::size_t file = *lane.file;
        if (file > shared_.first_failure.load())
            return release(lane);
        if (lane.end - lane.begin >= sha256_lanes::block)
            return false;
        std::uint8_t* at = part(l);
        std::memmove(at, at + lane.begin, lane.end - lane.begin);
        lane.end -= lane.begin;
        lane.begin = 0;
        while (lane.end < sha256_lanes::block) {
            const ssize_t got = ::read(lane.fd.get(), at + lane.end, lane_bytes - lane.end);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                shared_.settle(file, std::unexpected(Error::last_os_error()));
                return release(lane);
            }
            if (got == 0) {
                shared_.settle(file, sha256_lanes::finish(states_[l], lane.length, {at, lane.end}));
                return release(lane);
            }
            if (auto counted = shared_.counted(static_cast<std::uint64_t>(got)); !counted) {
                shared_.settle(file, std::unexpected(counted.error()));
                return release(lane);
            }
            lane.end += static_cast<std::size_t>(got);
        }
        return false;
    }

    bool release(Lane& lane) {
        lane = Lane{};
        return true;
    }

    void hash_side_by_side() {
        std::size_t blocks = SIZE_MAX;
        std::array<std::uint32_t, sha256_lanes::count> offsets{};
        for (std::size_t l = 0; l < lanes_.size(); ++l) {
            const Lane& lane = lanes_[l];
            // A free lane hashes whatever its part holds; its state is set afresh when a
            // file comes.
            offsets[l] = static_cast<std::uint32_t>(l * lane_bytes + lane.begin);
            if (lane.file)
                blocks = std::min(blocks, (lane.end - lane.begin) / sha256_lanes::block);
        }
        sha256_lanes::compress(states_, arena_.data(), offsets, blocks);
        for (auto& lane : lanes_)
            if (lane.file) {
                lane.begin += blocks * sha256_lanes::block;
                lane.length += blocks * sha256_lanes::block;
            }
    }

    void hash_alone(std::size_t l) {
        Lane& lane = lanes_[l];
        const std::size_t blocks = (lane.end - lane.begin) / sha256_lanes::block;
        sha256_lanes::compress_one(states_[l], part(l) + lane.begin, blocks);
        lane.begin += blocks * sha256_lanes::block;
        lane.length += blocks * sha256_lanes::block;
    }

    TreeHashing& shared_;
    std::vector<std::uint8_t> arena_;
    std::array<Lane, sha256_lanes::count> lanes_;
    std::array<sha256_lanes::Words, sha256_lanes::count> states_{};
};

// The digests of `files`, in order, hashed on up to one thread per processor. When some fail,
// the first in walk order is the answer, as if they had been hashed one after another.
Result<std::vector<std::string>> hash_files(const std::vector<TreeFile>& files, Progress* progress,
                                            const KnownFiles* known) {
    TreeHashing shared(files, known, progress);
    const bool lanes = sha256_lanes::enabled();
    const auto work = [&] {
        if (lanes)
            LaneHashing(shared).run();
        else
            hash_one_by_one(shared);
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
    if (shared.first_failure < files.size())
        return std::unexpected(shared.digests[shared.first_failure].error());
    std::vector<std::string> out;
    out.reserve(files.size());
    for (auto& digest : shared.digests)
        out.push_back(std::move(*digest));
    return out;
}

}  // namespace

Error damaged_installation() {
    return Error::invalid("Invalid or damaged installation; reinstall the game")
        .with_failure_kind(FailureKind::damaged_install);
}

Result<fs::path> find_app_bundle(const fs::path& directory) {
    const auto entries = KIVO_TRY(sys::list_directory(directory));
    if (entries.empty())
        return std::unexpected(Error::invalid("Empty app archive"));
    if (entries.size() > 1)
        return std::unexpected(Error::invalid(not_one_bundle));
    const fs::path bundle = entries.front().path();
    auto info = sys::lstat(bundle);
    auto plist = sys::lstat(bundle / "Contents" / "Info.plist");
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

namespace {

Result<std::string> tree_checksum(const fs::path& directory, Progress* progress,
                                  const KnownFiles* known) {
    TreeWalk walk;
    const auto walked = walk.walk(directory, "");
    if (progress != nullptr)
        progress->begin(Phase::check, walk.bytes);
    failpoint("launch.checking");
    KIVO_TRY(check_cancelled(progress));
    // The files before a refusal are read as well: a file that cannot be read comes first.
    auto digests = KIVO_TRY(hash_files(walk.files, progress, known));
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

}  // namespace

Result<std::string> app_tree_checksum(const fs::path& directory, Progress* progress) {
    return tree_checksum(directory, progress, nullptr);
}

Result<std::string> app_tree_checksum(const fs::path& directory, Progress* progress,
                                      const KnownFiles& known) {
    return tree_checksum(directory, progress, &known);
}

Result<std::string> check_installed(const fs::path& installed,
                                    std::optional<std::string_view> reference,
                                    package::Layout layout) {
    const fs::path app = package::root_of(installed, layout);
    const fs::path ready = app.parent_path();
    if (app.empty() || ready.empty() || ready == app)
        return std::unexpected(damaged_installation());
    std::string recorded = KIVO_TRY(sys::read_file(ready / "checksum"));
    // The file beside the tree is what the game could rewrite along with the tree; the
    // launcher's copy elsewhere must agree with it.
    if (reference && *reference != recorded)
        return std::unexpected(damaged_installation());
    if (KIVO_TRY(app_tree_checksum(app)) != recorded)
        return std::unexpected(damaged_installation());
    if (KIVO_TRY(package::entry_of(app, layout)) != installed)
        return std::unexpected(damaged_installation());
    return recorded;
}

Result<void> open_installed(const fs::path& installed, const Opener& opener,
                            std::optional<std::string_view> reference, package::Layout layout) {
    KIVO_TRY(check_installed(installed, reference, layout));
    return open_app(KIVO_TRY(launchable(installed, layout)), opener);
}

Result<Launchable> launchable(const fs::path& installed, package::Layout layout) {
    Launchable game{layout, installed, {}};
    switch (layout) {
    case package::Layout::macos_bundle:
        break;
    case package::Layout::linux_executable:
        game.program = KIVO_TRY(package::root_executable(package::root_of(installed, layout)));
        break;
    }
    return game;
}

Result<void> open_app(const Launchable& game, const Opener& opener) {
    if (KIVO_TRY(opener(game)) == 0)
        return {};
    switch (game.layout) {
    case package::Layout::macos_bundle:
        return std::unexpected(Error::invalid("macOS could not open this app"));
    case package::Layout::linux_executable:
        return std::unexpected(Error::invalid("The game could not be started"));
    }
    return std::unexpected(Error::invalid("The game could not be started"));
}

}  // namespace kivo::launch
