#include "kivo/download.hpp"

#include "kivo/cache.hpp"
#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/durable.hpp"
#include "kivo/part.hpp"
#include "kivo/signing.hpp"
#include "kivo/sys.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <system_error>
#include <thread>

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
Result<std::optional<Bytes>> cached(const fs::path& archives, const std::string& name,
                                    std::uint64_t size) {
    struct stat info {};
    // A link under a digest's name is never followed: it may point anywhere.
    if (::lstat((archives / name).c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return std::unexpected(Error::last_os_error());
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size)
        return std::nullopt;
    auto content = KIVO_TRY(read_exactly(archives / name, size));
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
    std::string id;
    std::optional<std::string_view> token;
    bool used_network = false;

    Result<Bytes> fetch(const std::string& url, std::uint64_t size) {
        used_network = true;
        return fetch_blob(agent, url, id, token, size);
    }
};

// `url` is the archive URL; a part's URL is `part_url` followed by its digest.
Result<Bytes> obtain(Transfer& transfer, const std::string& url, const std::string& part_url,
                     const Release& release, const std::optional<std::vector<Part>>& parts) {
    const auto archives = KIVO_TRY(cache::root()) / "archives";
    KIVO_TRY(sys::create_directories(archives));
    if (auto whole = KIVO_TRY(cached(archives, release.digest, release.size)))
        return std::move(*whole);

    Bytes archive;
    if (!parts) {
        archive = KIVO_TRY(transfer.fetch(url, release.size));
    } else {
        archive.reserve(release.size);
        for (const Part& part : *parts) {
            const std::uint64_t remaining = release.size - archive.size();
            if (const auto* piece = part.inline_bytes()) {
                if (piece->bytes.size() > remaining)
                    return std::unexpected(Error::invalid(bad_manifest));
                archive.insert(archive.end(), piece->bytes.begin(), piece->bytes.end());
                continue;
            }
            const auto& data = *part.data();
            if (data.size > remaining)
                return std::unexpected(Error::invalid(bad_manifest));
            if (data.size > max_archive_size || !lowercase_digest(data.digest))
                return std::unexpected(Error::invalid(bad_artifact));
            auto piece = KIVO_TRY(cached(archives, data.digest, data.size));
            if (!piece) {
                auto body = KIVO_TRY(transfer.fetch(part_url + data.digest, data.size));
                if (body.size() != data.size || digest(body) != data.digest)
                    return std::unexpected(Error::invalid(failed_verification));
                KIVO_TRY(store(archives, data.digest, body));
                piece = std::move(body);
            }
            archive.insert(archive.end(), piece->begin(), piece->end());
        }
    }
    if (archive.size() != release.size || digest(archive) != release.digest)
        return std::unexpected(Error::invalid(failed_verification));
    KIVO_TRY(store(archives, release.digest, archive));
    return archive;
}

}  // namespace

Result<std::vector<std::uint8_t>> fetch_blob(const http::Agent& agent, std::string_view url,
                                             std::string_view transfer_id,
                                             std::optional<std::string_view> token,
                                             std::uint64_t expected_size) {
    http::Request request;
    request.method = http::Method::Get;
    request.url = std::string(url);
    request.headers.emplace_back("X-Kivo-Transfer", std::string(transfer_id));
    if (token)
        request.headers.emplace_back("Authorization", "Bearer " + std::string(*token));
    // One byte over is enough to tell a body that is too long from one that fits.
    request.body_cap = expected_size + 1;
    request.bytes_body = true;

    constexpr std::chrono::milliseconds waits[] = {first_retry_wait, second_retry_wait};
    for (const auto wait : waits) {
        auto answer = agent.send(request);
        if (answer)
            return std::move(answer->bytes);
        if (!http::retryable(answer.error()) || !answer.error().is<Error::Http>())
            return std::unexpected(std::move(answer).error());
        std::this_thread::sleep_for(wait);
    }
    auto last = KIVO_TRY(agent.send(request));
    return std::move(last.bytes);
}

Result<std::vector<std::uint8_t>> download_native(const http::Agent& agent,
                                                  std::string_view registry, const Release& release,
                                                  std::optional<std::string_view> target) {
    return download_native_with_token(agent, registry, release, target, std::nullopt);
}

Result<std::vector<std::uint8_t>>
download_native_with_token(const http::Agent& agent, std::string_view registry,
                           const Release& release, std::optional<std::string_view> target,
                           std::optional<std::string_view> token) {
    // Local checks first, so that a malformed release costs no request at all.
    const auto parts = KIVO_TRY(checked_parts(release));
    KIVO_TRY(signing::verify(agent, registry, release, target));

    const std::string query = target ? "?target=" + std::string(*target) : std::string();
    const std::string url =
        std::string(registry) + "/v1/" + release.project + "/artifact/" + release.version + query;
    const auto id = KIVO_TRY(sys::random_bytes(16));
    Transfer transfer{agent, hex(bytes_of(id)), token};

    const std::string part_url = url + (target ? "&part=" : "?part=");
    auto archive = KIVO_TRY(obtain(transfer, url, part_url, release, parts));

    if (transfer.used_network) {
        http::Request receipt;
        receipt.method = http::Method::Post;
        receipt.url = std::string(registry) + "/v2/" + release.project + "/receipt";
        receipt.headers.emplace_back("X-Kivo-Transfer", transfer.id);
        receipt.timeout = receipt_timeout;
        // The receipt only feeds the publisher's download statistics; the archive is already
        // verified and cached, so a registry that misses it must not cost the player the
        // install.
        (void)agent.send(receipt);
    }
    return archive;
}

}  // namespace kivo
