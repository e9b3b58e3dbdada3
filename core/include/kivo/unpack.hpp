#pragma once

#include "kivo/error.hpp"
#include "kivo/launch.hpp"
#include "kivo/progress.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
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

/// The same for an archive of `archive_size` bytes whose last four bytes are `tail`.
[[nodiscard]] std::uint64_t expanded_size(std::uint64_t archive_size,
                                          std::span<const std::uint8_t, 4> tail);

/// What the tree unpacked from `archive` takes on a file system of `block`-byte blocks: each
/// file's size rounded up to a block, and a block for each folder (named in the archive or
/// made for a file's path) and for the install's staging folder, its "app" folder and its
/// checksum file. Reads every header, inflating the whole archive (data passed over), and
/// stops counting at the first entry unpacking refuses. Fails with the gzip and tar errors of
/// damaged data, and with the cancellation error of `progress`, whose bytes it does not count.
[[nodiscard]] Result<std::uint64_t> tree_bytes(std::span<const std::uint8_t> archive,
                                               std::uint64_t block, Progress* progress = nullptr);

/// The room an unpacking may take on its file system: the bytes free for it and the block.
struct Room {
    std::uint64_t free = 0;
    std::uint64_t block = 1;
};

/// The room left for the tree unpacked from `archive` once `besides` bytes are set aside
/// where `path` would be (`disk_space`), when the tree fits there: when the most a tar of the
/// trailer's size can take does not fit, `tree_bytes` counts it (damaged data counts as the
/// trailer's size, for unpacking to refuse). Fails with the `Io` error ENOSPC "Not enough
/// disk space: needs …, … free".
[[nodiscard]] Result<Room> require_space(std::span<const std::uint8_t> archive,
                                         const std::filesystem::path& path, std::uint64_t besides,
                                         Progress* progress = nullptr);

/// Unpacks a gzip-compressed tar into `destination`: regular files (created new, modes masked
/// with 0o755) and directories only, paths of plain components only, at most 4,096 entries
/// and 512 MiB. Fails with `Invalid` errors for refused content and `Io` errors for file
/// system or decoding failures; cleaning up `destination` is the caller's job. The expanded
/// bytes read are counted as the "unpack" phase on `progress`. With `written`, the size and
/// SHA-256 of every file written are noted there, for `launch::app_tree_checksum`. With
/// `room`, the tree is counted as it is unpacked (as `tree_bytes` counts it) and the entry
/// that would take it past the room is not made: the `Io` error ENOSPC "Not enough disk
/// space: needs …, … free" with the whole tree's figure and the room's.
[[nodiscard]] Result<void> extract_app_archive(std::span<const std::uint8_t> archive,
                                               const std::filesystem::path& destination,
                                               Progress* progress = nullptr,
                                               launch::KnownFiles* written = nullptr,
                                               const Room* room = nullptr);

/// Installs a verified archive into `install_directory` ("ready-kivo-stage-XXXXXX/app/…"),
/// reusing a complete earlier install of the same content. The package must have `layout`;
/// returns the path the library keeps (`package::entry_of`: the bundle, or the Linux
/// package's root). Before anything is created, the unpacked tree must fit on the disk
/// (`require_space`).
[[nodiscard]] Result<std::filesystem::path> install(std::span<const std::uint8_t> archive,
                                                    const std::filesystem::path& install_directory,
                                                    Progress* progress = nullptr,
                                                    package::Layout layout = package::native);

/// An installed tree: its bundle and its tree checksum.
struct InstalledTree {
    std::filesystem::path bundle;
    std::string checksum;
};

/// `install`, also giving the tree checksum recorded. An earlier install is reused only when
/// its tree matches the checksum recorded beside it and, when given, `reference` (the
/// launcher's own copy of it, kept outside the install folder).
[[nodiscard]] Result<InstalledTree> install_tree(std::span<const std::uint8_t> archive,
                                                 const std::filesystem::path& install_directory,
                                                 std::optional<std::string_view> reference,
                                                 Progress* progress = nullptr,
                                                 package::Layout layout = package::native);

/// Checks an archive before it is published: it must unpack under the same rules as an
/// install and hold an executable where the target key's platform expects one.
[[nodiscard]] Result<void> validate_archive(std::span<const std::uint8_t> archive,
                                            std::string_view target);

}  // namespace kivo::unpack
