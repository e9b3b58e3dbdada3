#include "kivo/download.hpp"

#include "kivo/cache.hpp"
#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/disk_space.hpp"
#include "kivo/durable.hpp"
#include "kivo/failpoint.hpp"
#include "kivo/part.hpp"
#include "kivo/registry_paths.hpp"
#include "kivo/signing.hpp"
#include "kivo/sys.hpp"
#include "kivo/unpack.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <system_error>

// The archive cache holds one file per digest, named by it. Entries are written through
// `durable::replace_file` (temporary file in the same directory, flush, rename), so a name
// only ever holds complete content and processes sharing the cache need no lock: two writers
// of one digest write the same bytes and the last rename wins. Nothing unverified is stored.
namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view bad_artifact = "Invalid release artifact size or digest";
constexpr std::string_view bad_manifest = "Invalid incremental manifest size";
constexpr std::string_view failed_verification = "Downloaded artifact failed verification";

// Digests name cache files and are compared with what `digest` writes, so only the
// lowercase spelling is one.
bool lowercase_digest(std::string_view text) {
    return hex_ok(text, 64, HexCase::lower);
}

using Bytes = std::vector<std::uint8_t>;

std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The first `size` bytes of a file, and whether it held exactly that many.
Result<std::optional<Bytes>> read_exactly(const fs::path& path, std::uint64_t size) {
    auto fd = KIVO_TRY(sys::open(path, O_RDONLY | O_NOFOLLOW));
    Bytes content(size);
    std::size_t filled = 0;
    std::uint8_t extra = 0;
    while (true) {
        const bool full = filled == content.size();
        const ssize_t got =
            full ? ::read(fd.get(), &extra, 1)
                 : ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(Error::last_os_error());
        if (got == 0)
            return full ? std::optional<Bytes>(std::move(content)) : std::nullopt;
        if (full)
            return std::nullopt;
        filled += static_cast<std::size_t>(got);
    }
}

// The content cached under `name` when it is a regular file of `size` bytes with that
// digest; nothing when the name is free or holds anything else (which is then replaced).
// `size` is the length the file must have; without one, any length up to an archive's limit.
Result<std::optional<Bytes>> cached(const fs::path& archives, const std::string& name,
                                    std::optional<std::uint64_t> size) {
    struct stat info {};
    // A link under a digest's name is never followed: it may point anywhere.
    if (::lstat((archives / name).c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return std::unexpected(Error::last_os_error());
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    if (!S_ISREG(info.st_mode) || (size ? length != *size : length > max_archive_size))
        return std::nullopt;
    auto content = KIVO_TRY(read_exactly(archives / name, length));
    if (!content || digest(*content) != name)
        return std::nullopt;
    return content;
}

// Stores verified bytes under their digest, replacing whatever damaged entry is there.
Result<void> store(const fs::path& archives, const std::string& name,
                   std::span<const std::uint8_t> bytes) {
    struct stat info {};
    // A rename cannot replace a directory, so a directory in the way goes first.
    if (::lstat((archives / name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::error_code code;
        fs::remove_all(archives / name, code);
        if (code)
            return std::unexpected(Error::io(code.value()));
    }
    return durable::replace_file(archives, name, text_of(bytes));
}

// The local checks of a release and its parts, made before the first request: the same
// checks, in the same order, as the walk over the parts.
Result<std::optional<std::vector<Part>>> checked_parts(const Release& release) {
    if (!lowercase_digest(release.digest) || release.size > max_archive_size)
        return std::unexpected(Error::invalid(bad_artifact));
    if (!release.parts)
        return std::nullopt;
    auto parts = KIVO_TRY(decode_parts(*release.parts));
    std::uint64_t remaining = release.size;
    for (const Part& part : parts) {
        if (const auto* piece = part.inline_bytes()) {
            if (piece->bytes.size() > remaining)
                return std::unexpected(Error::invalid(bad_manifest));
            remaining -= piece->bytes.size();
        } else if (const auto* data = part.data()) {
            if (data->size > remaining)
                return std::unexpected(Error::invalid(bad_manifest));
            if (data->size > max_archive_size || !lowercase_digest(data->digest))
                return std::unexpected(Error::invalid(bad_artifact));
            remaining -= data->size;
        }
    }
    return parts;
}

// What one call of the download shares between its fetches.
struct Transfer {
    const http::Agent& agent;
    const Folders& folders;
    std::string id;
    std::optional<std::string_view> token;
    Progress* progress = nullptr;
    bool used_network = false;

    // A fetch counts as download progress from `base` on: a retry that receives the body
    // again adds nothing until it passes what the failed attempt had reached.
    Result<Bytes> fetch(const std::string& url, std::uint64_t size, std::uint64_t base) {
        used_network = true;
        std::function<void(std::uint64_t)> on_received;
        if (progress != nullptr)
            on_received = [this, base, size](std::uint64_t received) {
                progress->reach(base + std::min(received, size));
            };
        const Cancellation* cancellation = progress != nullptr ? progress->cancellation() : nullptr;
        const std::uint64_t limit = progress != nullptr ? progress->download_limit() : 0;
        return fetch_blob(agent, url, id, token, size, std::move(on_received), cancellation, limit);
    }
};

// A distinct piece of an incremental archive that is not in the cache, and every place it
// goes in the archive: a file packed several times gives the same piece several times.
struct Missing {
    const PartData* part;
    std::vector<std::size_t> offsets;
};

// The archive as far as the cache and the manifest give it: inline and cached pieces in
// place, the missing ones zero for now.
struct Assembly {
    Bytes archive;
    // In the order first needed; each fetched and stored once.
    std::vector<Missing> missing;
    std::uint64_t missing_bytes = 0;
    // Where the last place of a missing piece ends.
    std::uint64_t missing_end = 0;

    // The archive's last four bytes (the gzip trailer's length) are known when no missing
    // piece covers them.
    [[nodiscard]] bool tail_known() const {
        return archive.size() >= 4 && (missing.empty() || missing_end <= archive.size() - 4);
    }
};

Result<Assembly> assemble_cached(const fs::path& archives, const Release& release,
                                 const std::vector<Part>& parts) {
    Assembly out;
    out.archive.reserve(release.size);
    // Each piece met so far, by digest and size: where it went first, and whether it is
    // missing (its index there). A piece seen before is not looked up again.
    struct Seen {
        std::size_t offset;
        std::optional<std::size_t> missing;
    };
    std::map<std::pair<std::string_view, std::uint64_t>, Seen> seen;
    for (const Part& part : parts) {
        const std::uint64_t remaining = release.size - out.archive.size();
        if (const auto* piece = part.inline_bytes()) {
            if (piece->bytes.size() > remaining)
                return std::unexpected(Error::invalid(bad_manifest));
            out.archive.insert(out.archive.end(), piece->bytes.begin(), piece->bytes.end());
            continue;
        }
        const auto& data = *part.data();
        if (data.size > remaining)
            return std::unexpected(Error::invalid(bad_manifest));
        if (data.size > max_archive_size || !lowercase_digest(data.digest))
            return std::unexpected(Error::invalid(bad_artifact));
        const std::size_t offset = out.archive.size();
        const auto [earlier, first] = seen.try_emplace({data.digest, data.size}, Seen{offset, {}});
        if (!first && earlier->second.missing) {
            out.missing[*earlier->second.missing].offsets.push_back(offset);
            out.archive.resize(offset + data.size);
        } else if (!first) {
            // It lies wholly before this place: the copy does not overlap.
            out.archive.resize(offset + data.size);
            const auto from =
                out.archive.begin() + static_cast<std::ptrdiff_t>(earlier->second.offset);
            std::copy(from, from + static_cast<std::ptrdiff_t>(data.size),
                      out.archive.begin() + static_cast<std::ptrdiff_t>(offset));
        } else if (auto piece = KIVO_TRY(cached(archives, data.digest, data.size))) {
            out.archive.insert(out.archive.end(), piece->begin(), piece->end());
        } else {
            earlier->second.missing = out.missing.size();
            out.missing.push_back({&data, {offset}});
            out.missing_bytes += data.size;
            out.archive.resize(offset + data.size);
        }
        if (earlier->second.missing)
            out.missing_end = offset + data.size;
    }
    return out;
}

// The archive's bytes checked against the release, as the "verify" phase.
Result<void> verify(const Bytes& archive, const Release& release, Progress* progress) {
    if (progress != nullptr)
        progress->begin(Phase::verify, archive.size());
    failpoint("download.verifying");
    if (archive.size() != release.size ||
        KIVO_TRY(digest_counted(archive, progress)) != release.digest)
        return std::unexpected(Error::invalid(failed_verification));
    if (progress != nullptr)
        progress->finish();
    return {};
}

// Where the archive of a release and its parts are served.
struct Source {
    std::string_view registry;
    std::optional<std::string_view> target;

    [[nodiscard]] Result<std::string> archive(const Release& release) const {
        return registry::at(registry,
                            KIVO_TRY(registry::artifact(release.project, release.version, target)));
    }
    [[nodiscard]] Result<std::string> part(const Release& release, std::string_view digest) const {
        return registry::at(registry, KIVO_TRY(registry::artifact_part(
                                          release.project, release.version, target, digest)));
    }
};

// `url` is the archive URL. Nothing is written before the free space was found enough for
// what the cache must still store and, once the archive's trailer is at hand, for what it
// expands to.
Result<Bytes> obtain(Transfer& transfer, const std::string& url, const Source& source,
                     const Release& release, const std::optional<std::vector<Part>>& parts) {
    Progress* progress = transfer.progress;
    const auto archives = KIVO_TRY(cache::root(transfer.folders)) / "archives";
    if (auto whole = KIVO_TRY(cached(archives, release.digest, release.size))) {
        if (progress != nullptr) {
            progress->skip(Phase::download, release.size);
            progress->skip(Phase::verify, release.size);
        }
        return std::move(*whole);
    }

    Bytes archive;
    if (!parts) {
        KIVO_TRY(disk_space::require(archives, release.size));
        KIVO_TRY(sys::create_directories(archives));
        if (progress != nullptr)
            progress->begin(Phase::download, release.size);
        archive = KIVO_TRY(transfer.fetch(url, release.size, 0));
    } else {
        auto assembly = KIVO_TRY(assemble_cached(archives, release, *parts));
        const std::uint64_t expanded =
            assembly.tail_known() ? unpack::expanded_size(assembly.archive) : 0;
        if (progress != nullptr && expanded > 0) {
            progress->expect(Phase::unpack, expanded);
            progress->expect(Phase::check, expanded);
        }
        KIVO_TRY(disk_space::require(archives, assembly.missing_bytes + release.size + expanded));
        KIVO_TRY(sys::create_directories(archives));
        std::uint64_t base = release.size - assembly.missing_bytes;
        // The cached pieces count from the first report on, so the bar does not start at
        // nothing and jump.
        if (progress != nullptr)
            progress->begin(Phase::download, release.size, base);
        for (const Missing& missing : assembly.missing) {
            const PartData& data = *missing.part;
            auto body = KIVO_TRY(
                transfer.fetch(KIVO_TRY(source.part(release, data.digest)), data.size, base));
            if (body.size() != data.size || digest(body) != data.digest)
                return std::unexpected(Error::invalid(failed_verification));
            KIVO_TRY(store(archives, data.digest, body));
            for (const std::size_t offset : missing.offsets)
                std::copy(body.begin(), body.end(),
                          assembly.archive.begin() + static_cast<std::ptrdiff_t>(offset));
            base += data.size;
        }
        archive = std::move(assembly.archive);
    }
    if (progress != nullptr)
        progress->finish();
    KIVO_TRY(verify(archive, release, progress));
    // The whole archive is at hand now, and with it what it expands to.
    const std::uint64_t expanded = unpack::expanded_size(archive);
    if (progress != nullptr) {
        progress->expect(Phase::unpack, expanded);
        progress->expect(Phase::check, expanded);
    }
    (void)KIVO_TRY(unpack::require_space(archive, archives, release.size, progress));
    KIVO_TRY(store(archives, release.digest, archive));
    return archive;
}

}  // namespace

std::optional<std::uint64_t> manifest_expanded_size(const Release& release) {
    auto parts = checked_parts(release);
    if (!parts || !*parts)
        return std::nullopt;
    std::uint64_t total = 0;
    for (const Part& part : **parts)
        total +=
            part.inline_bytes() != nullptr ? part.inline_bytes()->bytes.size() : part.data()->size;
    if (total != release.size || total < 4)
        return std::nullopt;
    // The last four bytes, gathered backwards over the inline pieces at the end.
    std::array<std::uint8_t, 4> tail{};
    std::size_t wanted = tail.size();
    for (auto part = (*parts)->rbegin(); wanted > 0 && part != (*parts)->rend(); ++part) {
        const auto* piece = part->inline_bytes();
        if (piece == nullptr)
            return std::nullopt;
        for (auto byte = piece->bytes.rbegin(); wanted > 0 && byte != piece->bytes.rend(); ++byte)
            tail[--wanted] = *byte;
    }
    return unpack::expanded_size(release.size, tail);
}

Result<std::vector<std::uint8_t>>
fetch_blob(const http::Agent& agent, std::string_view url, std::string_view transfer_id,
           std::optional<std::string_view> token, std::uint64_t expected_size,
           std::function<void(std::uint64_t)> on_received, const Cancellation* cancellation,
           std::uint64_t max_bytes_per_second) {
    http::Request request;
    request.method = http::Method::Get;
    request.url = std::string(url);
    request.headers.emplace_back("X-Kivo-Transfer", std::string(transfer_id));
    if (token)
        request.headers.emplace_back("Authorization", "Bearer " + std::string(*token));
    // One byte over is enough to tell a body that is too long from one that fits.
    request.body_cap = expected_size + 1;
    request.bytes_body = true;
    request.on_received = std::move(on_received);
    request.max_receive_speed = max_bytes_per_second;
    // A limited body takes at least size / limit: the overall time-out is counted on top of
    // that, so a limit the player chose never turns a slow download into a failing one.
    if (max_bytes_per_second > 0)
        request.timeout += std::chrono::seconds(expected_size / max_bytes_per_second + 1);
    // Only the network's failures are tried again: a file or system failure is returned at
    // once.
    auto answer = KIVO_TRY(http::send_with_retries(agent, request,
                                                   {.attempts = 3,
                                                    .first_wait = first_retry_wait,
                                                    .growth = 2,
                                                    .on = http::RetryOn::network,
                                                    .cancellation = cancellation}));
    return std::move(answer.bytes);
}

Result<std::vector<std::uint8_t>> download_native(const http::Agent& agent, const Folders& folders,
                                                  std::string_view registry, const Release& release,
                                                  std::optional<std::string_view> target,
                                                  Progress* progress) {
    return download_native_with_token(agent, folders, registry, release, target, std::nullopt,
                                      progress);
}

Result<std::optional<std::vector<std::uint8_t>>>
cached_archive(const Folders& folders, std::string_view digest_text, Progress* progress) {
    if (!lowercase_digest(digest_text))
        return std::unexpected(Error::invalid(bad_artifact));
    const auto archives = KIVO_TRY(cache::root(folders)) / "archives";
    auto content = KIVO_TRY(cached(archives, std::string(digest_text), std::nullopt));
    // Reported only once it passed, so that a damaged copy, which is then downloaded again,
    // does not show a check before the download.
    if (content && progress != nullptr) {
        progress->skip(Phase::download, content->size());
        progress->skip(Phase::verify, content->size());
    }
    return content;
}

Result<std::uint64_t> bytes_to_fetch(const Folders& folders, const Release& release) {
    const auto parts = KIVO_TRY(checked_parts(release));
    const auto archives = KIVO_TRY(cache::root(folders)) / "archives";
    if (KIVO_TRY(cached(archives, release.digest, release.size)))
        return 0;
    if (!parts)
        return release.size;
    // Each distinct piece once, as the download fetches it.
    std::set<std::pair<std::string_view, std::uint64_t>> seen;
    std::uint64_t missing = 0;
    for (const Part& part : *parts) {
        const auto* data = part.data();
        if (data == nullptr || !seen.emplace(data->digest, data->size).second)
            continue;
        if (!KIVO_TRY(cached(archives, data->digest, data->size)))
            missing += data->size;
    }
    return missing;
}

Result<std::vector<std::uint8_t>>
download_native_with_token(const http::Agent& agent, const Folders& folders,
                           std::string_view registry, const Release& release,
                           std::optional<std::string_view> target,
                           std::optional<std::string_view> token, Progress* progress) {
    // Local checks first, so that a malformed release costs no request at all.
    const auto parts = KIVO_TRY(checked_parts(release));
    const Cancellation* cancellation = progress != nullptr ? progress->cancellation() : nullptr;
    KIVO_TRY(signing::verify(agent, folders, registry, release, target, cancellation));
    KIVO_TRY(check_cancelled(progress));

    const Source source{registry, target};
    const std::string url = KIVO_TRY(source.archive(release));
    const auto id = KIVO_TRY(sys::random_bytes(16));
    Transfer transfer{agent, folders, hex(bytes_of(id)), token, progress};
    if (progress != nullptr) {
        progress->expect(Phase::download, release.size);
        progress->expect(Phase::verify, release.size);
        // What it expands to is not known yet: the archive's size stands in for it.
        progress->expect(Phase::unpack, release.size);
        progress->expect(Phase::check, release.size);
    }

    auto archive = KIVO_TRY(obtain(transfer, url, source, release, parts));

    if (transfer.used_network) {
        http::Request receipt;
        receipt.method = http::Method::Post;
        receipt.url = KIVO_TRY(registry::ProjectPaths::of(release.project, registry)).receipt();
        receipt.headers.emplace_back("X-Kivo-Transfer", transfer.id);
        receipt.timeout = receipt_timeout;
        // The receipt only feeds the publisher's download statistics; the archive is already
        // verified and cached, so a registry that misses it must not cost the player the
        // install, nor keep a cancelled one waiting.
        (void)agent.send(receipt, cancellation);
        KIVO_TRY(check_cancelled(progress));
    }
    return archive;
}

}  // namespace kivo
