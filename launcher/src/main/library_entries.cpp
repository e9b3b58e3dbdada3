/*
 * Answers list, pin, uninstall, play and bookmark requests by combining two sources: the library's
 * inventory of releases and the record store's entries, looked up by project. A record with
 * "shared" true refers to a library release by its version; other records may be browser bookmarks
 * or older installs with a folder under "installs". Failures leave through KIVO_TRY at once and
 * nothing is rolled back, so the order of library, store and disk steps decides what remains after
 * one.
 */
#include "kivo_app/library_entries.hpp"

#include "kivo/checks.hpp"
#include "kivo/library.hpp"

#include <system_error>

namespace kivo::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing member or one of another type counts as false, so "shared": 1 does not make an entry
// shared.
bool is_true(const json& entry, const char* member) {
    const auto found = entry.find(member);
    return found != entry.end() && found->is_boolean() && found->get<bool>();
}

bool string_equals(const json& entry, const char* member, std::string_view value) {
    const auto found = entry.find(member);
    return found != entry.end() && found->is_string() && found->get<std::string>() == value;
}

// Follows symbolic links and needs the path to exist, so a missing folder fails here with the
// system's error.
Outcome<fs::path> resolve(const fs::path& path) {
    std::error_code code;
    auto resolved = fs::canonical(path, code);
    if (code)
        return std::unexpected(Failure(Error::io(code.value())));
    return resolved;
}

Outcome<void> play_older_layout(const fs::path& data_directory, const json& entry,
                                const launch::Opener& opener) {
    const auto path = entry.find("path");
    if (path == entry.end() || !path->is_string())
        return fail("Game is not installed");
    const fs::path stored = path->get<std::string>();
    const fs::path installs = KIVO_TRY(resolve(data_directory / "installs"));
    // Both sides are resolved first, so ".." and symbolic links cannot disguise the real place: a
    // stored "installs/../other" is compared as "other", outside installs.
    if (!path_within(KIVO_TRY(resolve(stored)), installs))
        return fail("Invalid installation path");
    std::error_code code;
    if (!fs::is_directory(stored, code))
        return fail("Installation missing; install the game again");
    KIVO_TRY(launch::open_installed(stored, opener));
    return {};
}

}  // namespace

Outcome<json> list_library(std::string_view base_url, RecordStore& store) {
    const auto library = KIVO_TRY(library::Library::open(base_url));
    const auto& inventory = library.inventory();
    std::vector<json> entries;
    for (json& entry : KIVO_TRY(store.list(library_kind))) {
        // A shared record whose project and version are not in the inventory is left out of the
        // list but stays in the store; other records pass unchecked.
        if (is_true(entry, "shared")) {
            bool installed = false;
            for (const auto& [key, release] : inventory)
                installed = installed || (string_equals(entry, "project", release.project) &&
                                          string_equals(entry, "version", release.version));
            if (!installed)
                continue;
        }
        entries.push_back(std::move(entry));
    }
    for (const auto& [key, release] : inventory) {
        json* entry = nullptr;
        for (json& candidate : entries)
            if (string_equals(candidate, "project", release.project) &&
                string_equals(candidate, "version", release.version) &&
                is_true(candidate, "shared")) {
                entry = &candidate;
                break;
            }
        if (entry == nullptr) {
            // JSON text must be UTF-8 but a file path need not be, so one bad path fails the whole
            // listing here, before writing the JSON out could throw.
            if (!utf8_ok(release.path))
                return fail("path contains invalid UTF-8 characters");
            entries.push_back(json{{"historical", true},
                                   {"path", release.path},
                                   {"pinned", true},
                                   {"project", release.project},
                                   {"shared", true},
                                   {"version", release.version}});
            // push_back may move the elements, so the pointer is taken after it and used only
            // until the next release.
            entry = &entries.back();
        }
        // A release without a channel leaves these members as they are. With one, an inactive
        // release shows as pinned whatever its own flag: active false and pinned false give
        // historical true and pinned true.
        if (release.channel) {
            (*entry)["historical"] = !release.active;
            (*entry)["pinned"] = release.pinned || !release.active;
            (*entry)["channel"] = *release.channel;
        }
        (*entry)["reclaimable_bytes"] = KIVO_TRY(library.reclaimable(key));
    }
    return json(std::move(entries));
}

Outcome<void> pin_entry(std::string_view base_url, RecordStore& store, std::string_view project,
                        bool pin) {
    auto library = KIVO_TRY(library::Library::open(base_url));
    // The library takes the pin only for an active project, and the record only if there is one;
    // with neither, the call succeeds and changes nothing.
    if (library.active(project))
        KIVO_TRY(library.set_pin(project, pin));
    auto entry = KIVO_TRY(store.get(library_kind, project));
    if (entry) {
        (*entry)["pinned"] = pin;
        KIVO_TRY(store.put(library_kind, project, *entry));
    }
    return {};
}

Outcome<void> uninstall(std::string_view base_url, const fs::path& data_directory,
                        RecordStore& store, std::string_view project,
                        const std::optional<std::string>& version) {
    if (version) {
        auto library = KIVO_TRY(library::Library::open(base_url));
        KIVO_TRY(library.remove(std::string(project) + "@" + *version));
        const auto entry = KIVO_TRY(store.get(library_kind, project));
        // The record goes only if it names the removed version: removing 1.1 leaves a record of
        // 1.2 alone.
        if (entry && is_true(*entry, "shared") && string_equals(*entry, "version", *version))
            KIVO_TRY(store.remove(library_kind, project));
        return {};
    }
    const auto entry = KIVO_TRY(store.get(library_kind, project));
    if (!entry)
        return fail("Game is not in your library");
    // The record must go first: remove_older_layout keeps a folder that some record still names,
    // and this one would count.
    KIVO_TRY(store.remove(library_kind, project));
    return remove_older_layout(data_directory, store, *entry);
}

Outcome<void> remove_older_layout(const fs::path& data_directory, RecordStore& store,
                                  const json& entry) {
    const auto digest = entry.find("digest");
    // The digest becomes the name of a folder deleted with all its contents, so it must be 64 hex
    // digits: an empty name would mean installs itself, and ".." its parent. An entry without such
    // a digest leaves the disk alone and succeeds.
    if (digest == entry.end() || !digest->is_string() ||
        !hex_ok(digest->get<std::string>(), 64, HexCase::either))
        return {};
    const std::string name = digest->get<std::string>();
    for (const json& other : KIVO_TRY(store.list(library_kind)))
        if (string_equals(other, "digest", name))
            return {};  // the folder is still in use
    std::error_code code;
    fs::remove_all(data_directory / "installs" / name, code);
    if (code)
        return std::unexpected(Failure(Error::io(code.value())));
    return {};
}

Outcome<void> play_local(std::string_view base_url, const fs::path& data_directory,
                         RecordStore& store, std::string_view project,
                         const std::optional<std::string>& version, const launch::Opener& opener) {
    const auto library = KIVO_TRY(library::Library::open(base_url));
    if (version) {
        KIVO_TRY(library.play(std::string(project) + "@" + *version, opener));
        return {};
    }
    // Without a version, an active library release wins over the record, which is read only when
    // there is none.
    if (library.active(project)) {
        KIVO_TRY(library.play(project, opener));
        return {};
    }
    const auto entry = KIVO_TRY(store.get(library_kind, project));
    if (!entry)
        return fail("Game is not in your library");
    if (is_true(*entry, "shared")) {
        const auto stored = entry->find("version");
        if (stored == entry->end() || !stored->is_string())
            return fail("Missing version");
        KIVO_TRY(library.play(std::string(project) + "@" + stored->get<std::string>(), opener));
        return {};
    }
    return play_older_layout(data_directory, *entry, opener);
}

Outcome<void> bookmark(const RegistryClient& registry, RecordStore& store, std::string_view project,
                       std::string_view selector) {
    const json release = KIVO_TRY(registry.release(project, selector));
    const auto web = release.find("web");
    if (web == release.end() || web->is_null())
        return fail("No browser release");
    if (KIVO_TRY(store.get(library_kind, project)))
        return {};  // an entry of any kind stays as it is
    const auto metadata = release.find("metadata");
    // The selector "stable" leaves the bookmark unpinned; another one, such as "1.2.0", pins it.
    // Missing metadata is stored as null.
    return store.put(library_kind, project,
                     json{{"metadata", metadata == release.end() ? json() : *metadata},
                          {"pinned", selector != "stable"},
                          {"project", project},
                          {"version", release.at("version")},
                          {"web", *web}});
}

}  // namespace kivo::app
