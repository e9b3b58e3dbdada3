#pragma once

#include "kivo/error.hpp"
#include "kivo/http.hpp"
#include "kivo/incremental.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Publishing: the options of one publication, the checks that run before anything is sent,
// the release manifest, and the upload of blobs and manifest to a registry.
namespace kivo::publish {

/// The largest file read for upload: 64 MiB, that size itself allowed.
inline constexpr std::uint64_t package_limit = 67108864;
/// The most bytes all files of one web build may have together: 128 MiB.
inline constexpr std::uint64_t web_build_limit = 134217728;
/// The most files one web build may have.
inline constexpr std::size_t web_file_limit = 1024;
/// The longest relative path of a web file, in bytes of UTF-8.
inline constexpr std::size_t web_path_limit = 512;
/// The largest serialised release manifest: 1 MiB, that size itself allowed.
inline constexpr std::uint64_t manifest_limit = 1048576;
/// The largest answer body of an upload request.
inline constexpr std::uint64_t answer_limit = 1048576;

/// The platform keys a native package may be published for.
inline constexpr std::string_view platform_keys[] = {"macos-aarch64", "macos-x86_64",
                                                     "linux-aarch64", "linux-x86_64"};

/// True for one of `platform_keys`, compared exactly.
[[nodiscard]] bool platform_key_ok(std::string_view key) noexcept;

/// Relative path ("/" between components, byte order) to the file's absolute path.
using WebFiles = std::map<std::string, std::filesystem::path>;

/// The store metadata present, by field name ("controls", "cover", "description", "title").
using Metadata = std::map<std::string, std::string>;

/// The options of one publication, shared by every front end.
struct Publish {
    /// "namespace/project".
    std::string project;
    /// The publisher's Ed25519 release private key (PKCS#8 v2 DER).
    std::optional<std::filesystem::path> signing_key;
    /// The project's delegation (JSON).
    std::optional<std::filesystem::path> delegation;
    /// A native package not bound to a platform (the release's "native"), signed as "default".
    std::optional<std::filesystem::path> file;
    std::string version;
    /// Native packages per platform key, in the order given.
    std::vector<std::pair<std::string, std::filesystem::path>> native_target;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> controls;
    /// HTTPS URL of the cover image.
    std::optional<std::string> cover;
    /// Store the release without making it stable.
    bool no_promote = false;
    /// Store the release as private.
    bool private_ = false;
    /// Upload native packages cut into content-addressed parts.
    bool incremental = false;
    /// Folder of the web build.
    std::optional<std::filesystem::path> web_dir;
    /// External HTTPS URL of the web build, used when there is no `web_dir`.
    std::optional<std::string> web_url;

    /// Checks title, description, controls and cover, in that order, each only when
    /// present, and returns them. Fails with the `Message` error "--NAME must contain 1 to
    /// LIMIT characters", the `Input` error "Invalid cover URL" or the `Input` error "Cover
    /// requires an HTTPS URL without credentials".
    [[nodiscard]] Result<Metadata> metadata() const;
};

/// Collects a web build without reading file contents: a depth-first walk that follows no
/// symbolic link. Fails with the `Input` errors "Expected UTF-8 web paths", "Invalid web
/// asset path" (over 512 bytes, a "\", a control character, or a component starting with
/// "."), "Web builds must contain only regular files and directories", "Web build exceeds
/// the 64 MiB/file, 128 MiB/build or 1024-file limit" and "Web builds require a root
/// index.html", or the `Io` error of a directory that cannot be listed.
[[nodiscard]] Result<WebFiles> web_files(const std::filesystem::path& root);

/// Reads one file for upload. Fails with the `Io` error of the system when it cannot be
/// opened or read, with the `Input` error "Expected a regular package file" when it is not a
/// regular file, and with the `Input` error "Each uploaded file must be at most 64 MiB" when it
/// is larger than `package_limit` (never reading more than one byte past the limit).
[[nodiscard]] Result<std::vector<std::uint8_t>> package_bytes(const std::filesystem::path& path);

/// What one publication would send: every blob through `upload`, in order (web files in
/// ascending path, the platform-free package, the platform packages as given), signatures
/// made, and the compact release manifest that ends it. Nothing is sent but what `upload`
/// sends, so a recording `upload` makes a dry run.
///
/// Fails with the `Input` errors "Supply a native file, --native-target, --web-dir, or
/// --web-url", "Each --native-target platform must be unique", "Web build exceeds 128 MiB",
/// "Invalid --web-url", "--web-url requires an HTTPS URL without credentials" and "Release
/// manifest exceeds 1 MiB", the failures of `Publish::metadata`, `web_files`,
/// `package_bytes`, `kivo::incremental::split_archive` and `kivo::signing::sign`, and
/// whatever `upload` reports.
[[nodiscard]] Result<std::string> release_manifest(const Publish& options,
                                                   const incremental::Upload& upload);

/// Told the uploaded byte counter after each blob actually sent.
using Progress = std::function<void(std::uint64_t uploaded)>;

/// The state of one publication's uploads.
struct UploadContext {
    /// `prefix` is the registry base URL, "/v2/" and the project; `key` the publisher key.
    UploadContext(const http::Agent& agent, std::string prefix, std::string_view key,
                  Progress progress);

    const http::Agent& agent;
    std::string prefix;
    /// "Bearer " and the publisher key; sent, never shown.
    std::string authorisation;
    /// The blobs sent in this publication.
    std::set<std::string> uploaded_digests;
    /// Bytes of the blobs sent so far.
    std::uint64_t uploaded = 0;
    Progress progress;
};

/// PUTs `bytes` as a blob unless this publication sent the same digest already, then adds
/// them to the counter and reports it. Up to three attempts: after a transport failure, a
/// time-out or a 5xx answer it waits 250 ms, then 500 ms. Fails with the HTTP agent's text.
[[nodiscard]] Result<incremental::Uploaded> upload_blob(UploadContext& context,
                                                        std::span<const std::uint8_t> bytes);

/// Publishes a release: every blob through `upload_blob`, then the manifest PUT to the
/// prefix, "/release/", the version and "?promote=0" when `no_promote` is set (the same
/// attempts). Success means the registry stored the release. Fails as `release_manifest`
/// does and with the HTTP agent's text.
[[nodiscard]] Result<void> publish_release(const Publish& options, const http::Agent& agent,
                                           std::string_view prefix, std::string_view key,
                                           const Progress& progress);

/// The upload prefix of a project: the base URL without trailing "/", "/v2/" and the
/// project reference.
[[nodiscard]] std::string upload_prefix(std::string_view base_url, std::string_view project);

}  // namespace kivo::publish
