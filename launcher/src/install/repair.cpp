#include "kivo_app/app/library_entries.hpp"
#include "kivo_app/app/not_utf8.hpp"
#include "kivo_app/install/install.hpp"
#include "native_target.hpp"

#include "kivo/checks.hpp"
#include "kivo/download.hpp"
#include "kivo/library.hpp"

namespace kivo::app {

using nlohmann::json;

Outcome<json> repair(const LauncherLock::Held&, const client::RegistryClient& registry,
                     std::string_view project, std::string_view version, EventSink& events,
                     const InstallControls& controls) {
    const std::string key = kivo::library::inventory_key(project, version);
    std::string digest;
    {
        const auto library =
            KIVO_TRY(library::Library::open(registry.folders(), registry.base_url()));
        const auto found = library.inventory().find(key);
        // A channel names no installed version: the failure names the ones there are.
        if (found == library.inventory().end())
            return fail(
                not_installed(library, project, version).value_or("Game is not in your library"),
                FailureKind::not_found);
        digest = found->second.digest;
    }
    Progress progress(progress_events(events, std::string(project), json(version)));
    apply_controls(progress, controls);
    // A cached archive with the entry's digest is the very archive that was installed: no
    // request is needed, not even for the signing policy, which it already passed.
    auto archive = KIVO_TRY(cached_archive(registry.folders(), digest, &progress));
    if (!archive) {
        const auto native =
            KIVO_TRY(registry.native_release(project, version, controls.cancellation));
        if (controls.titled)
            controls.titled(game_title(native.document, project));
        if (native.release.digest != digest)
            return std::unexpected(Failure(Error::invalid("Archive checksum mismatch")));
        archive =
            KIVO_TRY(download_native(registry.agent(), registry.folders(), registry.base_url(),
                                     native.release, target_of(native), &progress));
    }
    // Opened again only now, so that its lock is not held through a download.
    auto library = KIVO_TRY(library::Library::open(registry.folders(), registry.base_url()));
    const auto repaired = KIVO_TRY(library.repair(key, *archive, &progress));
    const std::string path = repaired.bundle.string();
    if (!utf8_ok(path))
        return fail(std::string(not_utf8));
    return json{{"differed", repaired.differed},
                {"path", path},
                {"project", project},
                {"version", version}};
}

}  // namespace kivo::app
