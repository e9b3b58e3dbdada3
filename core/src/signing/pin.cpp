// Roots pinned on first use, one file per registry and project.
//
// Durability of a pin: the root is written to a temporary file in the pin's own directory,
// flushed, and moved to the pin path with a no-replace rename, then the directory is
// flushed. A pin therefore either does not exist or holds a whole root, and when several
// processes pin at once exactly one rename wins; the others find the winner's pin and
// compare against it. A pin is never replaced or removed.
//
// A pin is also the launcher's memory that the project signs: once it exists, no release of
// the project is taken without a valid proof (see `decide`). It outlives uninstalls, so
// removing a game and installing it again does not reopen the door.

#include "kivo/cache.hpp"
#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/durable.hpp"
#include "kivo/signing.hpp"
#include "kivo/sys.hpp"
#include "kivo/url.hpp"

#include <cerrno>
#include <system_error>

namespace kivo::signing {

namespace {

// Pins are read only by this user's launchers.
constexpr mode_t pin_file_mode = 0600;

}  // namespace

Result<std::filesystem::path> pin_path(const Folders& folders, std::string_view registry,
                                       std::string_view project) {
    if (!project_ok(project))
        return std::unexpected(Error::input("Expected namespace/project"));
    const auto name_space = namespace_of(project);
    const auto root = KIVO_TRY(cache::kept_root(folders));
    return root / "trusted-roots" / digest(url::registry_base(registry)) / std::string(name_space) /
           std::string(project.substr(name_space.size() + 1));
}

Result<Pinned> pin_trusted_root(const Folders& folders, std::string_view registry,
                                std::string_view project, std::string_view root) {
    // The key is decoded to bytes before use, so either case names it; the pin keeps the
    // text as given.
    if (!hex_ok(root, 64, HexCase::either))
        return std::unexpected(Error::input("Expected hex Ed25519 public key"));
    const auto path = KIVO_TRY(pin_path(folders, registry, project));
    const auto directory = path.parent_path();
    KIVO_TRY(sys::create_directories(directory));

    const auto written =
        durable::create_file(directory, path.filename().string(), root, pin_file_mode);
    if (written)
        return Pinned::now;
    if (written.error().os_code() != EEXIST)
        return std::unexpected(written.error());

    // Pinned before, perhaps by another process a moment ago: the roots must agree. (With no
    // pin there, the EEXIST was the temporary names running out.)
    auto pinned = sys::read_file(path);
    if (!pinned && pinned.error().os_code() == ENOENT)
        return std::unexpected(written.error());
    if (!pinned)
        return std::unexpected(std::move(pinned).error());
    if (*pinned != root)
        return std::unexpected(Error::invalid("Project signing root changed"));
    return Pinned::before;
}

}  // namespace kivo::signing
