#pragma once

#include "kivo/error.hpp"
#include "kivo/package.hpp"
#include "kivo/progress.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Rebuilding a damaged installed tree from its verified archive, in place: the fresh tree is
// unpacked and checked beside the damaged one and swapped with it in one step, so the bundle
// path that the library and its entries record stays valid throughout.
namespace kivo::repair {

/// What a repair did.
struct Repaired {
    /// Paths relative to the "app" directory whose type, mode or content differed, or which
    /// were added or missing, in byte order. Names that are not UTF-8 are left out.
    std::vector<std::string> differed;
    /// The bundle path, unchanged.
    std::filesystem::path bundle;
    /// The tree checksum of the rebuilt tree, as now recorded beside it.
    std::string checksum;
};

/// Rebuilds the "ready-" directory that holds `bundle` (…/ready-…/app/Name.app, or the
/// Linux package's root …/ready-…/app, as `layout` says) from the verified `archive`:
/// unpacks it into a fresh staging directory beside it (after checking that the expanded
/// size fits on the disk), requires the same layout and bundle name and that the fresh tree
/// has the installation's checksum: `reference`, the launcher's own copy kept outside the
/// install folder, when given (the checksum beside the tree may have been rewritten along
/// with it), else the damaged directory's recorded checksum while it is still well formed;
/// then exchanges the two directories atomically and deletes the damaged one. Progress is
/// counted as the "unpack" and "check" phases. Fails with the unpacking and checksum errors,
/// the `Invalid` error "Invalid or damaged installation; reinstall the game" when the archive
/// does not rebuild the recorded installation, and `Io` errors; on failure the damaged tree
/// is left as it was and the staging directory is removed.
[[nodiscard]] Result<Repaired> rebuild(std::span<const std::uint8_t> archive,
                                       const std::filesystem::path& bundle,
                                       Progress* progress = nullptr,
                                       std::optional<std::string_view> reference = {},
                                       package::Layout layout = package::native);

}  // namespace kivo::repair
