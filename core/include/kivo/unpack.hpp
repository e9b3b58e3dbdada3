#pragma once

#include "kivo/error.hpp"
#include "kivo/launch.hpp"
#include "kivo/progress.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

// App archives once their bytes are trusted: unpacking under hard limits, installing into a
// content-addressed directory, and checking an archive before it is published.
namespace kivo::unpack {

/// The most entries an app archive may hold.
inline constexpr std::uint64_t max_archive_entries = 4096;

/// What a gzip archive is expected to expand to, from the length in its trailer (the last
/// member's, modulo 2^32): never less than the archive itself, never more than the 512 MiB
/// that unpacking reads at most. Exact for any archive that installs, when made of one
/// member.
[[nodiscard]] std::uint64_t expanded_size(std::span<const std::uint8_t> archive);

/// Unpacks a gzip-compressed tar into `destination`: regular files (created new, modes masked
/// with 0o755) and directories only, paths of plain components only, at most 4,096 entries
/// and 512 MiB. Fails with `Invalid` errors for refused content and `Io` errors for file
/// system or decoding failures; cleaning up `destination` is the caller's job. The expanded
/// bytes read are counted as the "unpack" phase on `progress`. With `written`, the size and
/// SHA-256 of every file written are noted there, for `launch::app_tree_checksum`.
[[nodiscard]] Result<void> extract_app_archive(std::span<const std::uint8_t> archive,
                                               const std::filesystem::path& destination,
                                               Progress* progress = nullptr,
                                               launch::KnownFiles* written = nullptr);

/// Installs a verified archive into `install_directory` ("ready-kivo-stage-XXXXXX/app/…"),
/// reusing a complete earlier install of the same content. The package must have `layout`;
/// returns the path the library keeps (`package::entry_of`: the bundle, or the Linux
/// package's root). Before unpacking, the expanded size must fit on the disk ("Not enough
/// disk space: …").
[[nodiscard]] Result<std::filesystem::path> install(std::span<const std::uint8_t> archive,
                                                    const std::filesystem::path& install_directory,
                                                    Progress* progress = nullptr,
                                                    package::Layout layout = package::native);

/// Checks an archive before it is published: it must unpack under the same rules as an
/// install and hold an executable where the target key's platform expects one.
[[nodiscard]] Result<void> validate_archive(std::span<const std::uint8_t> archive,
                                            std::string_view target);

}  // namespace kivo::unpack
