#pragma once

#include "kivo/error.hpp"
#include "kivo/progress.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::unpack {

/// Starts an application bundle the way the system does and reports the exit status of the
/// starter (0 when the application was handed over). Failing to start at all is an `Io`
/// error. The platform layer provides the real one; tests hand in their own.
using Opener = std::function<Result<int>(const std::filesystem::path& bundle)>;

/// The most entries an app archive may hold.
inline constexpr std::uint64_t max_archive_entries = 4096;
/// The most bytes an app archive may expand to, and an installed tree may hold.
inline constexpr std::uint64_t max_app_bytes = 536'870'912;
/// The most entries an installed tree may hold.
inline constexpr std::uint64_t max_tree_entries = 8192;

/// What a gzip archive is expected to expand to, from the length in its trailer (the last
/// member's, modulo 2^32): never less than the archive itself, never more than the 512 MiB
/// that unpacking reads at most. Exact for any archive that installs, when made of one
/// member.
[[nodiscard]] std::uint64_t expanded_size(std::span<const std::uint8_t> archive);

/// Unpacks a gzip-compressed tar into `destination`: regular files (created new, modes masked
/// with 0o755) and directories only, paths of plain components only, at most 4,096 entries
/// and 512 MiB. Fails with `Invalid` errors for refused content and `Io` errors for file
/// system or decoding failures; cleaning up `destination` is the caller's job. The expanded
/// bytes read are counted as the "unpack" phase on `progress`.
[[nodiscard]] Result<void> extract_app_archive(std::span<const std::uint8_t> archive,
                                               const std::filesystem::path& destination,
                                               Progress* progress = nullptr);

/// The single ".app" bundle directory (with "Contents/Info.plist") in `directory`.
/// Fails with "Empty app archive" or "Expected one top-level macOS .app bundle".
[[nodiscard]] Result<std::filesystem::path> find_app_bundle(const std::filesystem::path& directory);

/// The SHA-256 of the content of the file at `path` (a link is not followed), read front to
/// back through `buffer`. `counted`, when given, sees the size of each slice read before it
/// is hashed, and its failure ends the read.
[[nodiscard]] Result<std::string>
file_digest(const std::filesystem::path& path, std::span<std::uint8_t> buffer,
            const std::function<Result<void>(std::uint64_t)>& counted = {});

/// The tree checksum of `directory`: SHA-256 of the compact JSON map from each relative path
/// to [mode & 0o777, SHA-256 of the content] for files and [0, "directory"] for directories.
/// At most 8,192 entries and 512 MiB of files; links and special files are refused. The
/// bytes hashed are counted as the "check" phase on `progress`.
[[nodiscard]] Result<std::string> app_tree_checksum(const std::filesystem::path& directory,
                                                    Progress* progress = nullptr);

/// Installs a verified archive into `install_directory` ("ready-kivo-stage-XXXXXX/app/…"),
/// reusing a complete earlier install of the same content. Returns the bundle path. Before
/// unpacking, the expanded size must fit on the disk ("Not enough disk space: …").
[[nodiscard]] Result<std::filesystem::path> install(std::span<const std::uint8_t> archive,
                                                    const std::filesystem::path& install_directory,
                                                    Progress* progress = nullptr);

/// Re-verifies an installed bundle against its recorded tree checksum, then opens it.
/// Fails with "Invalid or damaged installation; reinstall the game" when anything changed.
[[nodiscard]] Result<void> open_installed(const std::filesystem::path& bundle,
                                          const Opener& opener);

/// Opens an application; a non-zero status is "macOS could not open this app".
[[nodiscard]] Result<void> open_app(const std::filesystem::path& bundle, const Opener& opener);

/// Checks an archive before it is published: it must unpack under the same rules as an
/// install and hold an executable where the target key's platform expects one.
[[nodiscard]] Result<void> validate_archive(std::span<const std::uint8_t> archive,
                                            std::string_view target);

}  // namespace kivo::unpack
