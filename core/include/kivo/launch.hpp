#pragma once

#include "kivo/error.hpp"
#include "kivo/package.hpp"
#include "kivo/progress.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

// Starting an installed game: the tree checksum that tells an intact installation from a
// damaged one, recorded at install and checked again before every start.
namespace kivo::launch {

/// What an installation starts, once its tree is verified.
struct Launchable {
    package::Layout layout = package::native;
    /// The installed path: the ".app" bundle, or the Linux package's root.
    std::filesystem::path path;
    /// The program a Linux package starts, its one root executable; empty for a bundle.
    std::filesystem::path program;

    bool operator==(const Launchable&) const = default;
};

/// Starts a verified installation the way its platform does and reports the exit status of
/// the starter (0 when the game was handed over or started). Failing to start at all is an
/// error of its own. The platform layer provides the real one; tests hand in their own.
using Opener = std::function<Result<int>(const Launchable& game)>;

/// The most bytes an app archive may expand to, and an installed tree may hold.
inline constexpr std::uint64_t max_app_bytes = 536'870'912;
/// The most entries an installed tree may hold.
inline constexpr std::uint64_t max_tree_entries = 8192;

/// What an installation that no longer matches its checksum, or whose layout is broken, is
/// refused with: "Invalid or damaged installation; reinstall the game", of the kind for
/// which the page offers a repair.
[[nodiscard]] Error damaged_installation();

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

/// What an unpacking learnt of the files it wrote, by path relative to the tree's root
/// (components joined with '/'): their size and the SHA-256 of the bytes written.
struct KnownFile {
    std::uint64_t size = 0;
    std::string digest;
};
using KnownFiles = std::unordered_map<std::string, KnownFile>;

/// As above, taking the digest of a file of the same path and size from `known` instead of
/// reading it again; every other file is read. The walk, its limits and refusals, the
/// modes and the progress counted are the same.
[[nodiscard]] Result<std::string> app_tree_checksum(const std::filesystem::path& directory,
                                                    Progress* progress, const KnownFiles& known);

/// Re-verifies an installation (the bundle, or a Linux package's root, as `layout` says):
/// its tree must match the checksum recorded beside it and, when given, `reference`, the
/// launcher's own copy of that checksum kept outside the install folder (so that a game which
/// rewrites its files and the recorded checksum is still caught), and have its layout.
/// Returns the checksum met. Fails with `damaged_installation()` when anything changed.
[[nodiscard]] Result<std::string> check_installed(const std::filesystem::path& installed,
                                                  std::optional<std::string_view> reference,
                                                  package::Layout layout = package::native);

/// What starts a checked installation: its layout, its path and, for a Linux package, its one
/// root executable. Fails when the package has no such executable.
[[nodiscard]] Result<Launchable> launchable(const std::filesystem::path& installed,
                                            package::Layout layout = package::native);

/// `check_installed`, then starts it.
[[nodiscard]] Result<void> open_installed(const std::filesystem::path& installed,
                                          const Opener& opener,
                                          std::optional<std::string_view> reference = {},
                                          package::Layout layout = package::native);

/// Starts a verified installation; a non-zero status is "macOS could not open this app" for
/// a bundle and "The game could not be started" for a Linux package.
[[nodiscard]] Result<void> open_app(const Launchable& game, const Opener& opener);

}  // namespace kivo::launch
