#pragma once

#include "kivo/error.hpp"
#include "kivo/http.hpp"
#include "kivo/incremental.hpp"
#include "kivo/protocol_limits.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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

/// The largest answer body of an upload request.
inline constexpr std::uint64_t answer_limit = 1048576;

/// The rule of one store text, the same in publishing and in the development registry:
/// UTF-8, 1 to `limits::metadata_characters(field)` characters (Unicode scalar values), not only
/// white space; and for "title", "description" and "controls" no character that
/// `forbidden_character` names (tab and line feed pass in the description and the controls,
/// which may run over several lines, not in the title). The cover is a URL with rules of its
/// own. Returns the message of the first rule broken: "The FIELD must contain 1 to
/// LIMIT characters", "The FIELD must not contain control characters (U+XXXX at character N)" or
/// "The FIELD must not contain bidirectional overrides (U+XXXX at character N)"; none when
/// the text passes.
[[nodiscard]] std::optional<std::string> metadata_problem(std::string_view field,
                                                          std::string_view text);

/// A web path as a message may show it: control characters (U+0000 to U+001F, U+007F to
/// U+009F) written as "\u{XX}", so that a refusal cannot carry a terminal escape or break
/// its line; everything else as it is.
[[nodiscard]] std::string printable_path(std::string_view path);

/// The limits of a web build.
enum class WebLimit { file_size, build_size, file_count };

/// The refusal of a web build past one of its limits, naming the limit and the file that
/// crossed it: "Web build exceeds the 64 MiB/file limit: PATH has N bytes", "Web build
/// exceeds the 128 MiB/build limit: with PATH it has N bytes" (N the running total) or "Web
/// build exceeds the 1024-file limit: PATH is file N".
[[nodiscard]] std::string web_limit_message(WebLimit limit, std::string_view path,
                                            std::uint64_t figure);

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
    /// The digest (`kivo::digest`) of each native package's bytes as a check that read them
    /// apart from the publication validated them (`check_package`), by the target it is
    /// published for: "default" for `file`, else its platform key. A plan refuses a package
    /// whose bytes are no longer those (`split_archive`'s refusal), so that what is published
    /// is what was checked. Front ends that plan with `PackageCheck`s check in the plan's own
    /// read and need none.
    std::map<std::string, std::string> checked;

    /// Checks title, description, controls and cover, in that order, each only when
    /// present, and returns them. Fails with the `Message` error of `metadata_problem`, the
    /// `Input` error "Invalid cover URL" or the `Input` error "Cover requires an HTTPS URL
    /// without credentials", each naming its field (`Error::fields`).
    [[nodiscard]] Result<Metadata> metadata() const;
};

/// Collects a web build without reading file contents: a depth-first walk that follows no
/// symbolic link. Fails with the `Input` error "Expected UTF-8 web paths", the `Message`
/// errors "Invalid web asset path: PATH" (over 512 bytes, a "\", a control character, or a
/// component starting with "."; control characters in PATH written as "\u{XX}"), "Web
/// builds must contain only regular files and directories: PATH" and those of
/// `web_limit_message`, the `Input` error "Web builds require a root index.html", or the
/// `Io` error of a directory that cannot be listed.
[[nodiscard]] Result<WebFiles> web_files(const std::filesystem::path& root);

/// Reads one file for upload. Fails with the `Io` error of the system when it cannot be
/// opened or read, with the `Input` error "Expected a regular package file" when it is not a
/// regular file, and with the `Input` error "Each uploaded file must be at most 64 MiB" when it
/// is larger than `limits::package_bytes` (never reading more than one byte past the limit).
[[nodiscard]] Result<std::vector<std::uint8_t>> package_bytes(const std::filesystem::path& path);

/// The release a publication names: a project reference and an exact version. Fails with
/// the `Input` errors of `check_reference` and "Enter a numeric version" (for a channel).
[[nodiscard]] Result<void> check_release(std::string_view project, std::string_view version);

/// A platform key a native package may be published for; any other fails with "Unsupported
/// platform KEY".
[[nodiscard]] Result<void> check_platform(std::string_view key);

/// Whether a package's size on disk is measured before it is read: a recipe's archives are,
/// and the refusal names the archive as the recipe wrote it.
enum class SizeOnDisk { read_only, measured_first };

/// Why a native package cannot be published: the error, and `context` ("Invalid archive "
/// and the package's name) when the package was read but its archive does not validate.
struct PackageRefusal {
    Error error;
    std::string context;
};

/// The check of one native package before anything is sent, the same for every front end:
/// the platform key ("Unsupported platform KEY"), with `SizeOnDisk::measured_first` its size
/// on disk (the `Io` error of stat(2), or "Archive exceeds 64 MiB: NAME"), the file as an
/// upload reads it (`package_bytes`), then its archive as `unpack::validate_archive` takes
/// it for that key. `name` is the package's path as the publisher wrote it. Returns the
/// digest of the bytes validated, for `Publish::checked`.
[[nodiscard]] std::expected<std::string, PackageRefusal>
check_package(std::string_view key, const std::filesystem::path& path, std::string_view name,
              SizeOnDisk size = SizeOnDisk::read_only);

/// The checks of a publication that read no file, in this order: something to publish (the
/// `Input` error "Supply a native file, a platform package, a web folder or a web URL"),
/// `Publish::metadata`, and no platform key twice (the `Input` error "Each platform may have
/// only one native package"). The texts name no option of any front end; the errors name
/// the `Publish` fields concerned (`Error::fields`). Returns the metadata.
[[nodiscard]] Result<Metadata> check_options(const Publish& options);

/// Reads the native package at `package` (`package_bytes`) and sends it through `upload`. Not
/// incremental: the package's own bytes as one blob. Incremental: the data parts of its cut
/// (`incremental::cut`), then the whole rewritten archive.
///
/// `checked`, when given, is the digest (`kivo::digest`) of the package's bytes as they were
/// checked before: bytes read now that are not those (the file was rewritten or cut short
/// since) are refused before anything of them is uploaded.
///
/// Fails with the errors of `package_bytes`, the `Message` error "The package PATH changed
/// after it was checked: publish again once it is written" (conflict), the `Input` error
/// "Native packages must contain at least one byte", those of `incremental::cut`, and
/// whatever `upload` reports.
[[nodiscard]] Result<incremental::Archive>
split_archive(const std::filesystem::path& package, bool incremental,
              const incremental::Upload& upload, std::optional<std::string> checked = std::nullopt);

/// The most bytes of blobs a plan keeps in memory: 32 MiB. The others wait in a temporary
/// file of the plan's own (unlinked, so nothing else finds it) until they are sent, so that
/// a publication of several 64 MiB packages never holds them all; when no such file can be
/// written, they are kept all the same.
inline constexpr std::uint64_t kept_bytes = 33554432;

/// The front end's check of one native package, run in the same read that plans it: the key
/// it is validated as (for the platform-free package, the launcher's own), its name as the
/// publisher wrote it, and whether its size on disk is measured first. As `check_package`.
struct PackageCheck {
    std::string key;
    std::string name;
    SizeOnDisk size = SizeOnDisk::read_only;
};

/// One publication, planned: every file read once, each native package checked (when asked),
/// cut, hashed and signed in that read, the release manifest made, and the blobs held (in
/// memory or in the plan's temporary file, `kept_bytes`) until they are sent. Move only.
class Plan {
  public:
    /// One blob, in the order it is sent.
    struct Blob {
        std::string digest;
        std::uint64_t size = 0;
    };

    Plan(Plan&&) noexcept;
    Plan& operator=(Plan&&) noexcept;
    ~Plan();

    [[nodiscard]] const Publish& options() const;
    /// The compact release manifest that ends the publication.
    [[nodiscard]] const std::string& manifest() const;
    /// Every blob in the order sent (web files in ascending path, the platform-free package,
    /// the platform packages as given); a digest met again is listed again but sent once.
    [[nodiscard]] const std::vector<Blob>& blobs() const;
    /// The bytes the publication sends: each digest once.
    [[nodiscard]] std::uint64_t unique_bytes() const;

    struct State;
    explicit Plan(std::unique_ptr<State> state);
    [[nodiscard]] const State& state() const { return *state_; }

  private:
    std::unique_ptr<State> state_;
};

/// Plans a publication of `options`. A native package with an entry in `checks` (by target:
/// "default" for `file`, else its platform key) is checked as `check_package` checks it, in
/// the read that cuts it; the refusal carries the same context.
///
/// Fails (the error in `PackageRefusal::error`, no context unless a check refused the
/// package) with the `Input` errors of `check_options`, "Invalid web build URL", "Web build
/// URL requires HTTPS without credentials" and "Release manifest exceeds 1 MiB", the 128
/// MiB/build message of `web_limit_message` when the files grew since they were listed, the
/// failures of `Publish::metadata`, `web_files`, `package_bytes`, `check_package`,
/// `split_archive` (a package no longer as `Publish::checked` says among them) and
/// `kivo::signing::sign`.
[[nodiscard]] std::expected<Plan, PackageRefusal>
plan_release(const Publish& options, const std::map<std::string, PackageCheck>& checks = {});

/// What one publication would send: the plan's blobs through `upload`, in order, and the
/// manifest that ends it. Nothing is sent but what `upload` sends, so a recording `upload`
/// makes a dry run. Fails as `plan_release` does (the refusal's error), and with whatever
/// `upload` reports.
[[nodiscard]] Result<std::string> release_manifest(const Publish& options,
                                                   const incremental::Upload& upload);

/// Told the uploaded byte counter after each blob actually sent.
using UploadProgress = std::function<void(std::uint64_t uploaded)>;

/// The state of one publication's uploads.
struct UploadContext {
    /// `prefix` is the registry base URL, "/v2/" and the project; `key` the publisher key.
    UploadContext(const http::Agent& agent, std::string prefix, std::string_view key,
                  UploadProgress progress);

    const http::Agent& agent;
    std::string prefix;
    /// "Bearer " and the publisher key; sent, never shown.
    std::string authorisation;
    /// The blobs sent in this publication.
    std::set<std::string> uploaded_digests;
    /// Bytes of the blobs sent so far.
    std::uint64_t uploaded = 0;
    UploadProgress progress;
};

/// PUTs `bytes` as a blob unless this publication sent the same digest already, then adds
/// them to the counter and reports it. Up to three attempts: after a transport failure, a
/// time-out or a 5xx answer it waits 250 ms, then 500 ms. Fails with the HTTP agent's text.
[[nodiscard]] Result<incremental::Uploaded> upload_blob(UploadContext& context,
                                                        std::span<const std::uint8_t> bytes);
/// As above, for bytes whose digest (`kivo::digest` of them) the caller has already.
[[nodiscard]] Result<incremental::Uploaded>
upload_blob(UploadContext& context, std::span<const std::uint8_t> bytes, std::string digest);

/// What a publication must learn from the registry before it sends anything; `prefix` is
/// the project's `url::project_base`, and `key`, when given, lets the reads find a private version
/// too.
///
/// 1. The version must not exist yet: the `Message` error "Version V of P already exists".
/// 2. A native release (a `file` or a `native_target`) of a project whose releases are
///    signed (its signing policy names a delegation, so players have pinned its root) must
///    be signed (`signing_key` and `delegation`), under a delegation from that same root:
///    the `Message` errors "Releases of P are signed: this native release must be signed
///    with a release key delegated by the project's root" and "The delegation is from
///    another root than the one players trust for P". A project with no public release yet,
///    or one that has never signed, may publish unsigned.
///
/// Reads only: the release, the history and one signing policy (with the attempts of an
/// upload). Fails also with the failures of reading the delegation file and the registry's
/// refusals in words (`refusal::explain`).
[[nodiscard]] Result<void> check_with_registry(const Publish& options, const http::Agent& agent,
                                               std::string_view prefix,
                                               std::optional<std::string_view> key);

/// Publishes a planned release: `check_with_registry` with the key, every blob of the plan
/// through `upload_blob` (each native package's file looked at again before its first blob:
/// one changed since the plan read it is refused as `split_archive` refuses it, before
/// anything of it is sent), then the manifest PUT to the prefix, "/release/", the version and
/// "?promote=0" when `no_promote` is set (the same attempts). Success means the registry
/// stored the release. Fails as `check_with_registry` does, with the registry's refusals of
/// the uploads in words (`refusal::explain`), and with the `Io` error of a blob the plan can
/// no longer read back.
[[nodiscard]] Result<void> publish_release(const Plan& plan, const http::Agent& agent,
                                           std::string_view prefix, std::string_view key,
                                           const UploadProgress& progress);

/// `check_options`, `check_with_registry` with the key, then `plan_release` (no package
/// checks) and the publication of that plan. Fails as those do.
[[nodiscard]] Result<void> publish_release(const Publish& options, const http::Agent& agent,
                                           std::string_view prefix, std::string_view key,
                                           const UploadProgress& progress);

}  // namespace kivo::publish
