#include "publish/plan.hpp"

#include "kivo/digest.hpp"
#include "kivo/json.hpp"
#include "kivo/signing.hpp"
#include "kivo/unpack.hpp"

#include "publish/read.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace kivo::publish {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Offsets in the store's file are whole pages, so that an item maps from its start.
constexpr std::uint64_t page = 4096;

// A package's record in the manifest: "proof", "parts", "digest", "size", in that order.
ordered_json blob_json(const incremental::Archive& archive,
                       const std::optional<signing::Proof>& proof) {
    ordered_json blob = ordered_json::object();
    if (proof)
        blob["proof"] = signing::encode(*proof);
    if (archive.parts) {
        ordered_json parts = ordered_json::array();
        for (const auto& part : *archive.parts)
            parts.push_back(part);
        blob["parts"] = std::move(parts);
    }
    blob["digest"] = archive.digest;
    blob["size"] = archive.size;
    return blob;
}

// Writes all of `bytes` at `offset`.
bool write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A file of the plan's own in the temporary folder: unlinked from the start where the file
// system can, else at once, so that it goes with the descriptor.
sys::Fd spill_file() {
    std::error_code failed;
    const auto folder = fs::temp_directory_path(failed);
    if (failed)
        return {};
    if (auto fd = sys::open(folder, O_TMPFILE | O_RDWR, 0600))
        return std::move(*fd);
    std::string name = (folder / "kivo-publish-XXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return {};
    ::unlink(name.c_str());
    return sys::Fd(fd);
}

std::chrono::system_clock::time_point time_of(const timespec& at) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
}

// When the file's last change is this close to the read (or later), a change that comes
// after the read may leave its times as they were: file systems keep them in ticks of the
// kernel's coarse clock (a few milliseconds), and those that keep whole seconds (their times
// have no nanoseconds) in steps of up to two.
bool racy(const struct stat& read, std::chrono::system_clock::time_point started) {
    const auto changed = std::max(time_of(read.st_mtim), time_of(read.st_ctim));
    const bool whole_seconds = read.st_mtim.tv_nsec == 0 && read.st_ctim.tv_nsec == 0;
    const std::chrono::milliseconds margin{whole_seconds ? 2000 : 100};
    return changed >= started - margin;
}

bool same_times(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the package's file is still the one the plan read: the same file, size and times
// and, when its times cannot tell, the same bytes.
Result<void> still_as_read(const PlannedSource& source) {
    struct stat now {};
    if (::stat(source.path.c_str(), &now) != 0)
        return std::unexpected(Error::last_os_error());
    const auto& seen = source.seen;
    if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino || now.st_size != seen.st_size ||
        !same_times(now.st_mtim, seen.st_mtim) || !same_times(now.st_ctim, seen.st_ctim))
        return std::unexpected(changed_package(source.path));
    if (source.racy) {
        const auto bytes = KIVO_TRY(package_bytes(source.path));
        if (digest(bytes) != source.digest)
            return std::unexpected(changed_package(source.path));
    }
    return {};
}

using Refused = std::unexpected<PackageRefusal>;

Refused refused(Error error, std::string context = {}) {
    return std::unexpected(PackageRefusal{std::move(error), std::move(context)});
}

// Builds one plan.
class Planner {
  public:
    // `keep`: what the plan's store keeps in memory.
    Planner(const Publish& options, const std::map<std::string, PackageCheck>& checks,
            std::uint64_t keep = kept_bytes)
        : checks_(checks), state_(std::make_unique<Plan::State>(keep)) {
        state_->options = options;
    }

    std::expected<Plan, PackageRefusal> run() {
        const auto& options = state_->options;
        auto metadata = check_options(options);
        if (!metadata)
            return refused(std::move(metadata.error()));
        auto web = web_value();
        if (!web)
            return refused(std::move(web.error()));
        std::optional<incremental::Archive> native;
        if (options.file) {
            auto planned = package("default", *options.file);
            if (!planned)
                return std::unexpected(std::move(planned.error()));
            native = std::move(*planned);
        }
        std::map<std::string, incremental::Archive> packages;
        for (const auto& [key, path] : options.native_target) {
            auto planned = package(key, path);
            if (!planned)
                return std::unexpected(std::move(planned.error()));
            packages.emplace(key, std::move(*planned));
        }
        auto manifest = manifest_text(*metadata, std::move(*web), native, packages);
        if (!manifest)
            return refused(std::move(manifest.error()));
        state_->manifest = std::move(*manifest);
        return Plan(std::move(state_));
    }

    // Reads one native package once: the front end's check when it asked for one, the
    // digest of the bytes read (on a thread beside the check and the cut, which read them at
    // least as long), the cut, and the blobs kept for the upload.
    std::expected<incremental::Archive, PackageRefusal> package(const std::string& target,
                                                                const fs::path& path);

    [[nodiscard]] const Plan::State& state() const { return *state_; }

  private:
    void add_blob(std::string digest, std::uint64_t size, std::size_t item, std::size_t offset) {
        state_->blobs.push_back({std::move(digest), size});
        state_->where.push_back({item, offset});
    }

    Result<ordered_json> web_value() {
        const auto& options = state_->options;
        if (options.web_dir) {
            auto listing = web_files(*options.web_dir);
            if (!listing)
                return std::unexpected(std::move(listing.error()).with_fields({"web_dir"}));
            ordered_json listed = ordered_json::object();
            std::uint64_t total = 0;
            for (const auto& [relative, path] : *listing) {
                auto bytes = KIVO_TRY(package_bytes(path));
                total += bytes.size();
                // The files were measured when listed; this holds if they grew since.
                if (total > limits::web_build_bytes)
                    return std::unexpected(
                        Error::message(web_limit_message(WebLimit::build_size, relative, total))
                            .with_failure_kind(FailureKind::too_large)
                            .with_fields({"web_dir"}));
                auto hashed = digest(bytes);
                const auto size = bytes.size();
                listed[relative] = ordered_json{{"digest", hashed}, {"size", size}};
                add_blob(std::move(hashed), size, state_->store.add(std::move(bytes)), 0);
            }
            return ordered_json{{"files", std::move(listed)}};
        }
        if (options.web_url) {
            const auto url =
                KIVO_TRY(public_https_url(*options.web_url, "web_url", "Invalid web build URL",
                                          "Web build URL requires HTTPS without credentials"));
            return ordered_json{{"url", url}};
        }
        return ordered_json(nullptr);
    }

    Result<std::string> manifest_text(const Metadata& metadata, ordered_json web,
                                      const std::optional<incremental::Archive>& native,
                                      const std::map<std::string, incremental::Archive>& packages);

    std::map<std::string, PackageCheck> checks_;
    std::unique_ptr<Plan::State> state_;
};

std::expected<incremental::Archive, PackageRefusal> Planner::package(const std::string& target,
                                                                     const fs::path& path) {
    const auto& options = state_->options;
    const auto check = checks_.find(target);
    const PackageCheck* checking = check == checks_.end() ? nullptr : &check->second;
    if (checking)
        if (auto before = check_before_reading(checking->key, path, checking->name, checking->size);
            !before)
            return std::unexpected(std::move(before.error()));
    PlannedSource source;
    source.path = path;
    const auto started = std::chrono::system_clock::now();
    auto bytes = read_package(path, &source.seen);
    if (!bytes)
        return refused(std::move(bytes.error()));
    source.racy = racy(source.seen, started);
    source.first_blob = state_->blobs.size();

    const auto known = options.checked.find(target);
    const std::optional<std::string> checked =
        known == options.checked.end() ? std::nullopt : std::optional(known->second);
    std::optional<Result<incremental::Cut>> cut;
    {
        const std::jthread hashing([&] { source.digest = digest(*bytes); });
        if (checking)
            if (auto valid = unpack::validate_archive(*bytes, checking->key); !valid)
                return refused(valid.error(), "Invalid archive " + checking->name);
        if (options.incremental && !bytes->empty())
            cut = incremental::cut(*bytes);
    }
    // A package rewritten since its check may no longer cut at all: that is the reason.
    if (checked && source.digest != *checked)
        return refused(changed_package(path));
    if (bytes->empty())
        return refused(Error::input("Native packages must contain at least one byte"));
    state_->sources.push_back(source);

    if (!cut) {
        const auto size = bytes->size();
        add_blob(source.digest, size, state_->store.add(std::move(*bytes)), 0);
        return incremental::Archive{source.digest, size, std::nullopt};
    }
    if (!*cut)
        return refused(std::move(cut->error()));
    auto& made = **cut;
    bytes->clear();
    bytes->shrink_to_fit();
    incremental::Archive archive{made.digest, made.archive.size(), std::move(made.parts)};
    const auto item = state_->store.add(std::move(made.archive));
    std::size_t extent = 0;
    for (const auto& part : *archive.parts)
        if (const auto* data = part.data()) {
            add_blob(data->digest, data->size, item, made.data[extent].offset);
            ++extent;
        }
    add_blob(archive.digest, archive.size, item, 0);
    return archive;
}

Result<std::string>
Planner::manifest_text(const Metadata& metadata, ordered_json web,
                       const std::optional<incremental::Archive>& native,
                       const std::map<std::string, incremental::Archive>& packages) {
    const auto& options = state_->options;
    // Both files or no signing at all; a lone key signs nothing.
    const bool signs = options.signing_key && options.delegation;
    auto proof_for =
        [&](std::string_view target,
            const incremental::Archive& archive) -> Result<std::optional<signing::Proof>> {
        if (!signs)
            return std::nullopt;
        return KIVO_TRY(signing::sign(*options.signing_key, *options.delegation, options.project,
                                      options.version, target, archive.digest, archive.size));
    };
    ordered_json manifest = ordered_json::object();
    if (options.private_)
        manifest["visibility"] = "private";
    manifest["native"] = nullptr;
    if (native)
        manifest["native"] = blob_json(*native, KIVO_TRY(proof_for("default", *native)));
    if (!packages.empty()) {
        ordered_json listed = ordered_json::object();
        for (const auto& [key, archive] : packages)
            listed[key] = blob_json(archive, KIVO_TRY(proof_for(key, archive)));
        manifest["native_targets"] = std::move(listed);
    }
    if (!metadata.empty())
        manifest["metadata"] = metadata;
    manifest["web"] = std::move(web);
    auto text = KIVO_TRY(dump_json(manifest));
    if (text.size() > limits::manifest_bytes) {
        static_assert(limits::manifest_bytes == 1 * limits::mebibyte, "the text names the limit");
        return std::unexpected(Error::input("Release manifest exceeds 1 MiB")
                                   .with_failure_kind(FailureKind::too_large));
    }
    return text;
}

// Hands the plan's blobs to `send` in order, each package's file looked at again before its
// first blob when `recheck` says so.
Result<void> send_blobs(
    const Plan::State& plan, bool recheck,
    const std::function<Result<void>(std::span<const std::uint8_t>, const Plan::Blob&)>& send) {
    std::optional<BlobStore::View> held;
    std::size_t held_item = 0;
    auto source = plan.sources.begin();
    for (std::size_t i = 0; i < plan.blobs.size(); ++i) {
        for (; source != plan.sources.end() && source->first_blob == i; ++source)
            if (recheck)
                KIVO_TRY(still_as_read(*source));
        const auto& where = plan.where[i];
        if (!held || held_item != where.item) {
            held.reset();
            held = KIVO_TRY(plan.store.view(where.item));
            held_item = where.item;
        }
        const auto& blob = plan.blobs[i];
        KIVO_TRY(send(held->bytes().subspan(where.offset, blob.size), blob));
    }
    return {};
}

}  // namespace

Error changed_package(const fs::path& package) {
    return Error::message("The package " + package.string() +
                          " changed after it was checked: publish again once it is written")
        .with_failure_kind(FailureKind::conflict);
}

std::size_t BlobStore::add(std::vector<std::uint8_t> bytes) {
    Item item;
    item.size = bytes.size();
    if (kept_total_ + bytes.size() > keep_ && spill(item, bytes)) {
        items_.push_back(item);
        return items_.size() - 1;
    }
    kept_total_ += bytes.size();
    item.kept = kept_.size();
    kept_.push_back(std::move(bytes));
    items_.push_back(item);
    return items_.size() - 1;
}

bool BlobStore::spill(Item& item, std::span<const std::uint8_t> bytes) {
    if (!file_ && !no_file_) {
        file_ = spill_file();
        no_file_ = !file_;
    }
    if (!file_ || bytes.empty())
        return false;
    if (!write_at(file_.get(), bytes, file_end_))
        return false;
    item.spilled = true;
    item.offset = file_end_;
    file_end_ = (file_end_ + bytes.size() + page - 1) / page * page;
    return true;
}

BlobStore::View::View(View&& other) noexcept
    : bytes_(std::exchange(other.bytes_, {})), mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)) {}

BlobStore::View& BlobStore::View::operator=(View&& other) noexcept {
    std::swap(bytes_, other.bytes_);
    std::swap(mapped_, other.mapped_);
    std::swap(mapped_size_, other.mapped_size_);
    return *this;
}

BlobStore::View::~View() {
    if (mapped_)
        ::munmap(mapped_, mapped_size_);
}

Result<BlobStore::View> BlobStore::view(std::size_t number) const {
    const auto& item = items_.at(number);
    View view;
    if (!item.spilled) {
        view.bytes_ = kept_[item.kept];
        return view;
    }
    // Mapped whole, and only while its blobs are sent.
    void* mapped = ::mmap(nullptr, item.size, PROT_READ, MAP_SHARED | MAP_POPULATE, file_.get(),
                          static_cast<off_t>(item.offset));
    if (mapped == MAP_FAILED)
        return std::unexpected(Error::last_os_error());
    view.mapped_ = mapped;
    view.mapped_size_ = item.size;
    view.bytes_ = {static_cast<const std::uint8_t*>(mapped), item.size};
    return view;
}

Plan::Plan(std::unique_ptr<State> state) : state_(std::move(state)) {}
Plan::Plan(Plan&&) noexcept = default;
Plan& Plan::operator=(Plan&&) noexcept = default;
Plan::~Plan() = default;

const Publish& Plan::options() const {
    return state_->options;
}
const std::string& Plan::manifest() const {
    return state_->manifest;
}
const std::vector<Plan::Blob>& Plan::blobs() const {
    return state_->blobs;
}

std::uint64_t Plan::unique_bytes() const {
    std::set<std::string_view> seen;
    std::uint64_t total = 0;
    for (const auto& blob : state_->blobs)
        if (seen.insert(blob.digest).second)
            total += blob.size;
    return total;
}

std::expected<Plan, PackageRefusal>
plan_release(const Publish& options, const std::map<std::string, PackageCheck>& checks) {
    return Planner(options, checks).run();
}

Result<void> send_planned(
    const Plan::State& plan,
    const std::function<Result<void>(std::span<const std::uint8_t>, const Plan::Blob&)>& send) {
    return send_blobs(plan, true, send);
}

Result<std::string> release_manifest(const Publish& options, const incremental::Upload& upload) {
    auto plan = plan_release(options);
    if (!plan)
        return std::unexpected(std::move(plan.error().error));
    KIVO_TRY(send_planned(
        plan->state(),
        [&](std::span<const std::uint8_t> bytes, const Plan::Blob& blob) -> Result<void> {
            KIVO_TRY(upload(bytes, blob.digest));
            return {};
        }));
    return plan->manifest();
}

Result<incremental::Archive> split_archive(const fs::path& package, bool incremental,
                                           const incremental::Upload& upload,
                                           std::optional<std::string> checked) {
    Publish options;
    options.incremental = incremental;
    options.file = package;
    if (checked)
        options.checked.emplace("default", std::move(*checked));
    // Only the package: no metadata, no manifest, no signature; sent as soon as it is cut, so
    // held in memory meanwhile, as the cut holds it anyway.
    Planner planner(options, {}, std::numeric_limits<std::uint64_t>::max());
    auto archive = planner.package("default", package);
    if (!archive)
        return std::unexpected(std::move(archive.error().error));
    KIVO_TRY(send_blobs(
        planner.state(), false,
        [&](std::span<const std::uint8_t> bytes, const Plan::Blob& blob) -> Result<void> {
            KIVO_TRY(upload(bytes, blob.digest));
            return {};
        }));
    return std::move(*archive);
}

}  // namespace kivo::publish
