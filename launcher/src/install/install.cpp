#include "kivo_app/install/install.hpp"
#include "native_target.hpp"

#include "kivo/channel.hpp"
#include "kivo/checks.hpp"
#include "kivo/download.hpp"
#include "kivo/failpoint.hpp"
#include "kivo/json.hpp"
#include "kivo/launch.hpp"
#include "kivo/library.hpp"
#include "kivo/signing.hpp"
#include "kivo_app/app/library_entries.hpp"
#include "kivo_app/app/not_utf8.hpp"

namespace kivo::app {

using nlohmann::json;

namespace {

// The stored entry when the release is the one installed and active, on the same channel and
// pin, recorded so, and its tree checks good; nothing when the install has work to do.
Outcome<std::optional<json>> up_to_date(const Folders& folders, std::string_view base_url,
                                        RecordStore& store, std::string_view project,
                                        const Release& release, std::string_view channel,
                                        bool pin) {
    std::optional<library::Installed> active;
    {
        const auto library = KIVO_TRY(library::Library::open(folders, base_url));
        active = library.active(project);
    }
    if (!active || active->version != release.version || active->digest != release.digest ||
        active->channel.value_or(std::string(channel_name(Channel::stable))) != channel ||
        active->pinned != pin)
        return std::nullopt;
    const auto stored = KIVO_TRY(store.get(library_kind, project));
    if (!stored || !LibraryEntry::from_json(*stored).records(*active))
        return std::nullopt;
    // A damaged tree is the install's to replace (or the repair's): not up to date.
    if (!launch::check_installed(active->path, active->checksum))
        return std::nullopt;
    return *stored;
}

}  // namespace

std::string game_title(const json& document, std::string_view project) {
    const auto metadata = document.find("metadata");
    if (metadata != document.end() && metadata->is_object()) {
        const auto title = metadata->find("title");
        if (title != metadata->end() && title->is_string() && !title->get<std::string>().empty())
            return title->get<std::string>();
    }
    return std::string(project);
}

std::string stored_game_title(RecordStore& store, std::string_view project) {
    const auto entry = store.get(library_kind, project);
    if (entry && *entry && (*entry)->is_object())
        return game_title(**entry, project);
    return std::string(project);
}

void apply_controls(Progress& progress, const InstallControls& controls) {
    progress.set_cancellation(controls.cancellation);
    if (controls.download_limit)
        progress.set_download_limit(controls.download_limit);
}

Progress::Listener progress_events(EventSink& events, std::string project, json version) {
    return [&events, project = std::move(project),
            version = std::move(version)](const ProgressReport& report) {
        events.emit(
            install_progress_event,
            json{{"bytes_per_second", report.bytes_per_second},
                 {"done", report.done},
                 {"phase", phase_name(report.phase)},
                 {"project", project},
                 {"seconds_left", report.seconds_left ? json(*report.seconds_left) : json(nullptr)},
                 {"total", report.total},
                 {"version", version}});
    };
}

Outcome<json> install(const LauncherLock::Held&, const client::RegistryClient& registry,
                      const std::filesystem::path& data_directory, RecordStore& store,
                      std::string_view project, std::string_view selector, bool pin,
                      EventSink& events, const InstallControls& controls) {
    const auto native = KIVO_TRY(registry.native_release(project, selector, controls.cancellation));
    const auto& release = native.release;
    const json version = json_member_or_null(native.document, "version");
    if (controls.titled)
        controls.titled(game_title(native.document, project));
    const std::string_view channel =
        channel_name(parse_channel(selector).value_or(Channel::stable));
    // Asked again for what is installed, whose tree still checks good: nothing to fetch, not
    // even from a cache that was cleared.
    if (auto current = KIVO_TRY(up_to_date(registry.folders(), registry.base_url(), store, project,
                                           release, channel, pin))) {
        // The release must still pass the project's signing policy: a pinned root refuses an
        // unsigned release even when it is the one installed.
        KIVO_TRY(signing::verify(registry.agent(), registry.folders(), registry.base_url(), release,
                                 target_of(native), controls.cancellation));
        (*current)["up_to_date"] = true;
        (*current)["message"] =
            game_title(native.document, project) + " " + release.version + " is up to date";
        return std::move(*current);
    }
    Progress progress(progress_events(events, std::string(project), version));
    apply_controls(progress, controls);
    // The library is opened only afterwards, so its lock is not held through the download.
    const auto archive =
        KIVO_TRY(download_native(registry.agent(), registry.folders(), registry.base_url(), release,
                                 target_of(native), &progress));

    library::Activation activation;
    {
        auto library = KIVO_TRY(library::Library::open(registry.folders(), registry.base_url()));
        activation = KIVO_TRY(library.activate(release, archive, channel, pin, &progress));
    }
    // Installed beside a pinned version, which stays the one played: the answer is that one.
    LibraryEntry entry = KIVO_TRY(native_entry(activation.active));
    entry.project = project;
    if (activation.beside_pinned())
        return entry.to_json();

    failpoint("install.activated");
    const auto previous = KIVO_TRY(store.get(library_kind, project));
    entry.metadata = json_member_or_null(native.document, "metadata");
    entry.web = json_member_or_null(native.document, "web");
    // The entry keeps the player's choice; the inventory may keep a pin the player set before.
    entry.pinned = pin;
    entry.size = release.size;
    entry.set_version(version);
    KIVO_TRY(store.put(library_kind, project, entry.to_json()));
    failpoint("install.recorded");
    if (previous)
        KIVO_TRY(remove_older_layout(data_directory, store, LibraryEntry::from_json(*previous)));
    return entry.to_json();
}

}  // namespace kivo::app
