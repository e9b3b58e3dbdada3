#pragma once

#include "kivo/cache.hpp"
#include "kivo/error.hpp"
#include "kivo/http.hpp"
#include "kivo/native.hpp"
#include "kivo/progress.hpp"
#include "kivo/protocol_limits.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Native archives from the registry: verified against the project's signing policy before a
// byte is fetched, served from or stored in the content-addressed archive cache, fetched
// whole or piece by piece, and checked against the release's size and digest.
namespace kivo {

/// The largest archive, and the largest piece of one, that a download accepts: the largest
/// package a registry takes.
inline constexpr std::uint64_t max_archive_size = limits::package_bytes;

/// The wait before the second attempt of `fetch_blob`; it doubles before the third.
inline constexpr std::chrono::milliseconds first_retry_wait{250};

/// The overall limit of the receipt sent after a download that used the network.
inline constexpr std::chrono::milliseconds receipt_timeout{2000};

/// The verified archive of `release`: its signing policy is checked first (`target` is the
/// target key it was chosen under, none for a release not chosen by target), then the archive
/// comes from the cache under cache root/"archives" or from the registry at `registry`,
/// whole or as its parts. After a download that made a request, a receipt is posted.
///
/// Fails with the `Invalid` errors "Invalid release artifact size or digest" (checked before
/// any request), "Invalid incremental manifest size" and "Downloaded artifact failed
/// verification"; the failures of `signing::verify`; `Http` for a failed fetch; `Json` for
/// parts that do not decode; `Io` for "/dev/urandom" and the cache, and the `Io` error
/// "Not enough disk space: needs …, … free" when what the cache must still store (each
/// distinct missing piece once, the archive) and what the archive expands to (once its
/// trailer is at hand; once the archive is, what its tree takes on the disk,
/// `unpack::require_space`) do not fit, checked before the first write and again before the
/// archive is stored. A piece the archive holds several times is fetched once.
///
/// The transfer (cached pieces counted as done) and the digest check are counted as the
/// "download" and "verify" phases on `progress`, whose cancellation stops the download with
/// the cancellation error, in any request (the signing policy and the receipt too) or wait
/// (pieces already verified stay cached), and whose download limit
/// holds for each archive or piece request.
[[nodiscard]] Result<std::vector<std::uint8_t>>
download_native(const http::Agent& agent, const Folders& folders, std::string_view registry,
                const Release& release, std::optional<std::string_view> target,
                Progress* progress = nullptr);

/// The same, with every archive and part request carrying "Authorization: Bearer TOKEN"
/// when a token is given.
[[nodiscard]] Result<std::vector<std::uint8_t>>
download_native_with_token(const http::Agent& agent, const Folders& folders,
                           std::string_view registry, const Release& release,
                           std::optional<std::string_view> target,
                           std::optional<std::string_view> token, Progress* progress = nullptr);

/// What `release`'s archive expands to, read from its manifest alone: known when inline
/// pieces carry the archive's last four bytes (the gzip trailer's length, as an incremental
/// release's tail does), nothing otherwise (a whole-file release, a tail fetched by digest,
/// a manifest that does not decode or add up to the release's size). No request is made.
[[nodiscard]] std::optional<std::uint64_t> manifest_expanded_size(const Release& release);

/// The whole archive cached under `digest` (64 lowercase hex, else "Invalid release artifact
/// size or digest") when it is a regular file of at most 64 MiB with that digest; nothing
/// otherwise. No request is made. Reading and hashing count as the "verify" phase.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>>
cached_archive(const Folders& folders, std::string_view digest, Progress* progress = nullptr);

/// The bytes `download_native` would still fetch for `release`, found without a request:
/// none when the verified archive is cached; for an incremental release, each distinct piece
/// the cache lacks once; else the archive's size. Fails with the local checks' errors
/// ("Invalid release artifact size or digest", "Invalid incremental manifest size", parts
/// that do not decode) and `Io` for the cache.
[[nodiscard]] Result<std::uint64_t> bytes_to_fetch(const Folders& folders, const Release& release);

/// One GET of an archive or part URL with the header "X-Kivo-Transfer", reading at most
/// `expected_size` + 1 bytes. Transport failures, time-outs and statuses 500–599 are tried
/// again twice, after 250 and then 500 ms; anything else fails at once. Fails with `Http`.
/// `on_received` is told the bytes of the current attempt's body received so far. Once
/// `cancellation` is set, the transfer (or the wait before a retry) stops within a second
/// with the cancellation error. Each attempt receives at most `max_bytes_per_second` (0: no
/// limit); its time-out then grows by the time the limit makes the body take.
[[nodiscard]] Result<std::vector<std::uint8_t>>
fetch_blob(const http::Agent& agent, std::string_view url, std::string_view transfer_id,
           std::optional<std::string_view> token, std::uint64_t expected_size,
           std::function<void(std::uint64_t)> on_received = {},
           const Cancellation* cancellation = nullptr, std::uint64_t max_bytes_per_second = 0);

}  // namespace kivo
