/*
 * Manages the launcher's library: stored entries, one record per project, are joined with the
 * inventory of installed releases to list, pin, uninstall, play and bookmark games. Records pass
 * through LibraryEntry, which holds the members it knows in typed fields and carries the rest
 * along unchanged in other. Shared entries stand for a release in the inventory, while the others
 * are browser bookmarks or installs in an older folder layout under the data directory. The
 * operations that change or play something take a LauncherLock::Held from their caller, and
 * failures are passed up through KIVO_TRY.
 */
#include "kivo_app/app/library_entries.hpp"

#include "kivo/channel.hpp"
#include "kivo/checks.hpp"
#include "kivo/library.hpp"
#include "kivo_app/app/not_utf8.hpp"
#include "kivo_app/store/play_time.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <type_traits>

namespace kivo::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Takes member `name` of `value` into `field` when it has the expected JSON type; anything
// else stays in `other` as it was.
template <typename T>
void take(const json& value, const char* name, std::optional<T>& field, json& other) {
    const auto found = value.find(name);
    if (found == value.end())
        return;
    // A json field takes any value, null included. The last branch is for unsigned integers, so a
    // size of -1 or 1.5 stays in other.
    bool typed = false;
    if constexpr (std::is_same_v<T, json>)
        typed = true;
    else if constexpr (std::is_same_v<T, bool>)
        typed = found->is_boolean();
    else if constexpr (std::is_same_v<T, std::string>)
        typed = found->is_string();
    else
        typed = found->is_number_unsigned();
    if (typed)
        field = found->template get<T>();
    else
        other[name] = *found;
}

// An empty field writes nothing, so a value of the wrong type that take left in other under this
// name survives.
template <typename T>
void put(json& out, const char* name, const std::optional<T>& field) {
    if (field)
        out[name] = *field;
}

// Follows symbolic links and needs the path to exist; a missing one comes back as an I/O failure.
Outcome<fs::path> resolve(const fs::path& path) {
    std::error_code code;
    auto resolved = fs::canonical(path, code);
    if (code)
        return std::unexpected(Failure(Error::io(code.value())));
    return resolved;
}

Outcome<void> play_older_layout(const fs::path& data_directory, const LibraryEntry& entry,
                                const launch::Opener& opener) {
    if (!entry.path)
        return fail("Game is not installed", FailureKind::not_found);
    const fs::path stored = *entry.path;
    // Both sides are resolved before they are compared, so a stored path with ".." or a symbolic
    // link is judged by where it leads, not by how it is spelled.
    const fs::path installs = KIVO_TRY(resolve(data_directory / older_layout_folder));
    if (!path_within(KIVO_TRY(resolve(stored)), installs))
        return fail("Invalid installation path");
    std::error_code code;
    if (!fs::is_directory(stored, code))
        return fail("Installation missing; install the game again");
    KIVO_TRY(launch::open_installed(stored, opener));
    return {};
}

// The listing's join of an installed release into the entry that shows it: the inventory
// says where the game is now (a library moved out of the cache folder left the stored
// entry's path behind) and, when it records a channel, which one, whether this is the
// version played, and whether it stays on its version (a version not played does).
void show_installed(LibraryEntry& entry, const library::Installed& release) {
    // JSON holds only text, so a path that is not UTF-8 leaves the entry's earlier path in place.
    if (utf8_ok(release.path))
        entry.path = release.path;
    if (release.channel) {
        entry.historical = !release.active;
        entry.pinned = release.pinned || !release.active;
        entry.channel = *release.channel;
    }
}

Outcome<std::vector<LibraryEntry>> stored_entries(RecordStore& store) {
    std::vector<LibraryEntry> entries;
    for (const json& value : KIVO_TRY(store.list(library_kind)))
        entries.push_back(LibraryEntry::from_json(value));
    return entries;
}

// An empty optional means that the project has no record, which callers must tell apart from a
// failure of the store.
Outcome<std::optional<LibraryEntry>> stored_entry(RecordStore& store, std::string_view project) {
    const auto value = KIVO_TRY(store.get(library_kind, project));
    if (!value)
        return std::nullopt;
    return LibraryEntry::from_json(*value);
}

}  // namespace

// A value that is not an object gives an empty entry instead of a failure.
LibraryEntry LibraryEntry::from_json(const json& value) {
    LibraryEntry entry;
    if (!value.is_object())
        return entry;
    // Starts from a full copy, drops the known names, and lets take put back those with an
    // unexpected type. From {"project": "tetra", "size": "big", "note": 1}, other keeps size and
    // note, and to_json writes all three again. A new field must be added to this list, to the
    // calls of take and to to_json.
    entry.other = value;
    for (const char* name : {"project", "version", "metadata", "web", "pinned", "shared", "path",
                             "digest", "channel", "size", "historical", "reclaimable_bytes"})
        entry.other.erase(name);
    // The project is a plain string, so a missing one becomes "", and to_json writes it in every
    // case.
    std::optional<std::string> project;
    take(value, "project", project, entry.other);
    entry.project = project.value_or("");
    take(value, "version", entry.version, entry.other);
    take(value, "metadata", entry.metadata, entry.other);
    take(value, "web", entry.web, entry.other);
    take(value, "pinned", entry.pinned, entry.other);
    take(value, "shared", entry.shared, entry.other);
    take(value, "path", entry.path, entry.other);
    take(value, "digest", entry.digest, entry.other);
    take(value, "channel", entry.channel, entry.other);
    take(value, "size", entry.size, entry.other);
    take(value, "historical", entry.historical, entry.other);
    take(value, "reclaimable_bytes", entry.reclaimable_bytes, entry.other);
    return entry;
}

// Fields are laid over other, so a set field wins over a leftover of the same name, such as the
// null channel that native_entry puts there.
json LibraryEntry::to_json() const {
    json out = other;
    out["project"] = project;
    put(out, "version", version);
    put(out, "metadata", metadata);
    put(out, "web", web);
    put(out, "pinned", pinned);
    put(out, "shared", shared);
    put(out, "path", path);
    put(out, "digest", digest);
    put(out, "channel", channel);
    put(out, "size", size);
    put(out, "historical", historical);
    put(out, "reclaimable_bytes", reclaimable_bytes);
    return out;
}

// The old version is cleared from both places first. Wrapping the value in an object reuses the
// type rule of take: a string lands in version, anything else in other.
void LibraryEntry::set_version(const json& value) {
    version.reset();
    other.erase("version");
    take(json{{"version", value}}, "version", version, other);
}

// An entry that is not shared never stands for an installed release, even with the same project
// and version.
bool LibraryEntry::names_installed(std::string_view project_, std::string_view version_) const {
    return is_shared() && project == project_ && version == version_;
}

// All three must agree, so the same version installed at another path no longer counts as
// recorded.
bool LibraryEntry::records(const library::Installed& installed) const {
    return version == installed.version && digest == installed.digest && path == installed.path;
}

Outcome<LibraryEntry> native_entry(const library::Installed& installed) {
    if (!utf8_ok(installed.path))
        return fail(std::string(not_utf8));
    LibraryEntry entry;
    entry.project = installed.project;
    entry.version = installed.version;
    entry.pinned = installed.pinned;
    entry.shared = true;
    entry.path = installed.path;
    entry.digest = installed.digest;
    entry.channel = installed.channel;
    // An empty field would be left out of the JSON; this writes the channel as an explicit null.
    if (!installed.channel)
        entry.other["channel"] = nullptr;
    return entry;
}

Outcome<json> list_library(const Folders& folders, std::string_view base_url, RecordStore& store) {
    const auto library = KIVO_TRY(library::Library::open(folders, base_url));
    const auto& inventory = library.inventory();
    std::vector<LibraryEntry> entries;
    for (LibraryEntry& entry : KIVO_TRY(stored_entries(store))) {
        // A shared entry whose release has left the inventory is hidden from the listing but stays
        // in the store. Entries that are not shared pass without this check.
        if (entry.is_shared()) {
            bool installed = false;
            for (const auto& [key, release] : inventory)
                installed = installed || entry.names_installed(release.project, release.version);
            if (!installed)
                continue;
        }
        entries.push_back(std::move(entry));
    }
    // Gives each installed release an entry. With tetra 1.0.0 and 1.1.0 installed and the record
    // naming 1.1.0, that record is used for 1.1.0 and a new entry is made for 1.0.0.
    for (const auto& [key, release] : inventory) {
        LibraryEntry* entry = nullptr;
        for (LibraryEntry& candidate : entries)
            if (candidate.names_installed(release.project, release.version)) {
                entry = &candidate;
                break;
            }
        if (entry == nullptr) {
            if (!utf8_ok(release.path))
                return fail(std::string(not_utf8));
            // Growing the vector may move its elements, so the pointer is found afresh for each
            // release and not kept across rounds.
            entry = &entries.emplace_back();
            entry->project = release.project;
            entry->version = release.version;
            // Pinned and historical are the defaults for a release without a record;
            // show_installed replaces them when the inventory knows a channel, so an active,
            // unpinned release ends with both false.
            entry->pinned = true;
            entry->shared = true;
            entry->path = release.path;
            entry->historical = true;
        }
        show_installed(*entry, release);
        entry->reclaimable_bytes = KIVO_TRY(library.reclaimable(key));
    }
    json listing = json::array();
    for (const LibraryEntry& entry : entries) {
        json item = entry.to_json();
        // Play time is read by project, so several versions of one game show the same figures.
        add_play_members(item, KIVO_TRY(read_play_time(store, entry.project)));
        listing.push_back(std::move(item));
    }
    return listing;
}

Outcome<void> pin_entry(const LauncherLock::Held&, const Folders& folders,
                        std::string_view base_url, RecordStore& store, std::string_view project,
                        bool pin) {
    auto library = KIVO_TRY(library::Library::open(folders, base_url));
    // The pin lives in the inventory and in the stored record. The inventory is changed first, so
    // if that fails the record is left as it was; a project found in neither succeeds without a
    // change.
    if (library.active(project))
        KIVO_TRY(library.set_pin(project, pin));
    auto entry = KIVO_TRY(stored_entry(store, project));
    if (entry) {
        entry->pinned = pin;
        KIVO_TRY(store.put(library_kind, project, entry->to_json()));
    }
    return {};
}

std::vector<std::string> installed_versions(const library::Library& library,
                                            std::string_view project) {
    std::vector<std::string> versions;
    for (const auto& [key, installed] : library.inventory())
        if (installed.project == project)
            versions.push_back(installed.version);
    // By their numbers, so 1.10.0 follows 1.9.0.
    std::ranges::sort(versions, {}, [](const std::string& v) { return version_numbers(v); });
    return versions;
}

// Builds only the message and does not check that the version is absent, so the caller must.
// Nothing is returned when the project has no installs at all, as there is nothing to list.
std::optional<std::string> not_installed(const library::Library& library, std::string_view project,
                                         std::string_view version) {
    const auto versions = installed_versions(library, project);
    if (versions.empty())
        return std::nullopt;
    std::string listed;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        // Three versions read "1.9.0, 1.10.0 and 2.0.0", and two are joined by "and" alone.
        if (i > 0)
            listed += i + 1 == versions.size() ? " and " : ", ";
        listed += versions[i];
    }
    // Text that is not a well-formed version is taken for a channel name, so the answer asks for a
    // version instead.
    if (!version_ok(version))
        return "Name an installed version, not the " + std::string(version) +
               " channel: " + std::string(project) + " has " + listed + " installed";
    return std::string(project) + " has no " + std::string(version) +
           " installed; installed: " + listed;
}

// Failures of other kinds pass through unchanged. The new one keeps the damaged_install kind, so
// callers can still recognise it.
Failure offering_repair(Failure failure, std::string_view project, std::string_view version) {
    if (failure.kind() != FailureKind::damaged_install)
        return failure;
    const json action{{"op", "repair"}, {"project", project}, {"version", version}};
    return Failure(
        "Invalid or damaged installation of " + std::string(project) + " " + std::string(version) +
            ": repair it from the Library, or run kivo-launcher action '" + action.dump() + "'",
        FailureKind::damaged_install);
}

Outcome<void> uninstall(const LauncherLock::Held&, const Folders& folders,
                        std::string_view base_url, const fs::path& data_directory,
                        RecordStore& store, std::string_view project,
                        const std::optional<std::string>& version) {
    // With a version, one release leaves the inventory; without one, the stored entry goes, along
    // with its folder in the older layout.
    if (version) {
        auto library = KIVO_TRY(library::Library::open(folders, base_url));
        const auto key = kivo::library::inventory_key(project, *version);
        // The message with the installed versions is only for well-formed names; in other cases
        // the key goes straight to remove.
        if (project_ok(project) && version_ok(*version) && !library.inventory().contains(key))
            if (auto text = not_installed(library, project, *version))
                return fail(std::move(*text), FailureKind::invalid_input);
        KIVO_TRY(library.remove(key));
        const auto entry = KIVO_TRY(stored_entry(store, project));
        // The record names a single version, so removing 1.0.0 keeps a record that names 1.1.0.
        if (entry && entry->is_shared() && entry->version == *version)
            KIVO_TRY(store.remove(library_kind, project));
        return {};
    }
    const auto entry = KIVO_TRY(stored_entry(store, project));
    if (!entry)
        return fail("Game is not in your library", FailureKind::not_found);
    // The record must go before the folder: remove_older_layout searches the remaining records for
    // the digest and would otherwise find this entry and keep the folder.
    KIVO_TRY(store.remove(library_kind, project));
    return remove_older_layout(data_directory, store, *entry);
}

Outcome<void> remove_older_layout(const fs::path& data_directory, RecordStore& store,
                                  const LibraryEntry& entry) {
    // The digest becomes a folder name given to remove_all, so it must be exactly 64 hex digits;
    // an empty one or ".." would delete a different folder.
    if (!entry.digest || !hex_ok(*entry.digest, 64, HexCase::either))
        return {};
    for (const LibraryEntry& other : KIVO_TRY(stored_entries(store)))
        if (other.digest == entry.digest)
            return {};  // the folder is still in use
    std::error_code code;
    // A folder that is already gone is not an error for remove_all, so this can be repeated.
    fs::remove_all(data_directory / older_layout_folder / *entry.digest, code);
    if (code)
        return std::unexpected(Failure(Error::io(code.value())));
    return {};
}

// Tries the version asked for, then the project's active release, then the version in a shared
// record, and last the older layout. Returns the version played, which is empty when an older
// record has none.
Outcome<std::optional<std::string>>
play_local(const LauncherLock::Held&, const Folders& folders, std::string_view base_url,
           const fs::path& data_directory, RecordStore& store, std::string_view project,
           const std::optional<std::string>& version, const launch::Opener& opener) {
    auto library = KIVO_TRY(library::Library::open(folders, base_url));
    // The key picks what to play, while the version is only for the repair message, since the key
    // of an active release does not contain it.
    const auto played = [&](std::string_view key, std::string_view installed) -> Outcome<void> {
        if (auto started = library.play(key, opener); !started)
            return std::unexpected(offering_repair(Failure(started.error()), project, installed));
        return {};
    };
    if (version) {
        KIVO_TRY(played(kivo::library::inventory_key(project, *version), *version));
        return version;
    }
    if (const auto active = library.active(project)) {
        // The active release is played under the bare project name, not under a key made by
        // inventory_key.
        KIVO_TRY(played(project, active->version));
        return active->version;
    }
    const auto entry = KIVO_TRY(stored_entry(store, project));
    if (!entry)
        return fail("Game is not in your library", FailureKind::not_found);
    if (entry->is_shared()) {
        if (!entry->version)
            return fail("Missing version");
        KIVO_TRY(played(kivo::library::inventory_key(project, *entry->version), *entry->version));
        return entry->version;
    }
    KIVO_TRY(play_older_layout(data_directory, *entry, opener));
    return entry->version;
}

Outcome<void> bookmark(const LauncherLock::Held&, const client::RegistryClient& registry,
                       RecordStore& store, std::string_view project, std::string_view selector) {
    const json release = KIVO_TRY(registry.release(project, selector));
    const auto web = release.find("web");
    if (web == release.end() || web->is_null())
        return fail("No browser release", FailureKind::not_found);
    if (KIVO_TRY(store.get(library_kind, project)))
        return {};  // an entry of any kind stays as it is
    const auto metadata = release.find("metadata");
    LibraryEntry entry;
    entry.project = project;
    // Missing metadata is kept as a JSON null in a set field, so the record still has the member.
    entry.metadata = metadata == release.end() ? json() : *metadata;
    entry.web = *web;
    // Only a selector that parses to the stable channel leaves the bookmark unpinned.
    entry.pinned = parse_channel(selector) != Channel::stable;
    entry.set_version(release.at("version"));
    return store.put(library_kind, project, entry.to_json());
}

}  // namespace kivo::app
