#include "kivo/library.hpp"

#include "kivo/cache.hpp"
#include "kivo/channel.hpp"
#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/durable.hpp"
#include "kivo/failpoint.hpp"
#include "kivo/json.hpp"
#include "kivo/unpack.hpp"
#include "kivo/url.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>
#include <vector>

// The inventory is replaced through `durable::replace_file` (temporary file, flush, rename,
// flush the directory), so "inventory.json" always holds a whole inventory, old or new.
namespace kivo::library {

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view not_installed = "Expected an installed namespace/project@version";

Result<std::string> string_member(const json& object, const std::string& key, const char* name) {
    const json* found = json_member(object, name);
    if (found == nullptr)
        return std::unexpected(
            Error::json("missing field \"" + std::string(name) + "\" in \"" + key + "\""));
    if (!found->is_string())
        return std::unexpected(Error::json("invalid type for \"" + std::string(name) + "\" in \"" +
                                           key + "\": expected a string"));
    return found->get<std::string>();
}

Result<bool> flag_member(const json& object, const std::string& key, const char* name) {
    const json* found = json_member(object, name);
    if (found == nullptr)
        return false;
    if (!found->is_boolean())
        return std::unexpected(Error::json("invalid type for \"" + std::string(name) + "\" in \"" +
                                           key + "\": expected a boolean"));
    return found->get<bool>();
}

Result<Installed> decode_installed(const json& value, const std::string& key) {
    if (!value.is_object())
        return std::unexpected(Error::json("invalid type for \"" + key + "\": expected an object"));
    Installed installed;
    installed.project = KIVO_TRY(string_member(value, key, "project"));
    installed.version = KIVO_TRY(string_member(value, key, "version"));
    installed.digest = KIVO_TRY(string_member(value, key, "digest"));
    installed.path = KIVO_TRY(string_member(value, key, "path"));
    installed.active = KIVO_TRY(flag_member(value, key, "active"));
    installed.pinned = KIVO_TRY(flag_member(value, key, "pinned"));
    for (auto [name, field] :
         {std::pair{"channel", &installed.channel}, std::pair{"checksum", &installed.checksum}}) {
        const auto found = value.find(name);
        if (found == value.end() || found->is_null())
            continue;
        if (!found->is_string())
            return std::unexpected(Error::json("invalid type for \"" + std::string(name) +
                                               "\" in \"" + key + "\": expected a string or null"));
        *field = found->get<std::string>();
    }
    return installed;
}

std::string lower_case(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Whether two digests name the same install folder wherever it may be kept.
bool same_folder(std::string_view a, std::string_view b) {
    return lower_case(a) == lower_case(b);
}

// Whether the entry keeps a copy of its tree checksum in the form `digest` writes.
bool well_formed_checksum(const Installed& installed) {
    return installed.checksum && hex_ok(*installed.checksum, 64, HexCase::lower);
}

// The size of every non-directory under `path`, links not followed.
Result<std::uint64_t> tree_size(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::unexpected(Error::last_os_error());
    if (!S_ISDIR(info.st_mode))
        return static_cast<std::uint64_t>(info.st_size);
    std::uint64_t total = 0;
    std::error_code code;
    fs::directory_iterator it(path, code);
    for (; !code && it != fs::directory_iterator(); it.increment(code))
        total += KIVO_TRY(tree_size(it->path()));
    if (code)
        return std::unexpected(Error::io(code.value()));
    return total;
}

// Deletes `path` and everything under it, links not followed. A test can cut it short after
// any file, as a crash would, to leave the half-deleted folder that the next open reclaims.
Result<void> remove_tree(const fs::path& path) {
    std::error_code code;
    const auto status = fs::symlink_status(path, code);
    if (code)
        return code.value() == ENOENT ? Result<void>() : std::unexpected(Error::io(code.value()));
    if (fs::is_directory(status)) {
        std::vector<fs::path> children;
        fs::directory_iterator it(path, code);
        for (; !code && it != fs::directory_iterator(); it.increment(code))
            children.push_back(it->path());
        if (code)
            return std::unexpected(Error::io(code.value()));
        for (const auto& child : children)
            KIVO_TRY(remove_tree(child));
    }
    if (!fs::remove(path, code) && code)
        return std::unexpected(Error::io(code.value()));
    if (!fs::is_directory(status))
        failpoint("library.deleting");
    return {};
}

// A name that `durable` gives a temporary file: ".tmp" and six letters or digits.
bool temporary_name(std::string_view name) {
    return name.size() == 10 && name.starts_with(".tmp") &&
           std::all_of(name.begin() + 4, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// What work cut short by a crash leaves behind: the temporary file of an inventory save, and
// install folders that no entry names (an uninstall that died while deleting, an install that
// died before its entry was saved). Installs, saves and deletions all happen under the
// inventory lock that the caller holds, so none of these is in use.
Result<void> reclaim_leftovers(const fs::path& directory, const Inventory& inventory) {
    std::error_code code;
    for (fs::directory_iterator it(directory, code); !code && it != fs::directory_iterator();
         it.increment(code)) {
        if (temporary_name(it->path().filename().string()) &&
            fs::is_regular_file(it->symlink_status()))
            KIVO_TRY(remove_tree(it->path()));
    }
    if (code)
        return std::unexpected(Error::io(code.value()));
    // Compared without letter case: a digest that an odd inventory writes in upper case
    // still names its folder (it does on a file system that ignores case), and losing the
    // player's install to a spelling is worse than keeping a folder.
    std::set<std::string> named;
    for (const auto& [key, installed] : inventory)
        named.insert(lower_case(installed.digest));
    std::vector<fs::path> unnamed;
    fs::directory_iterator it(directory / "installs", code);
    if (code)
        return code.value() == ENOENT ? Result<void>() : std::unexpected(Error::io(code.value()));
    for (; !code && it != fs::directory_iterator(); it.increment(code)) {
        const std::string name = it->path().filename().string();
        // Only folders named as we name them: anything else is not ours to delete.
        if (hex_ok(name, 64, HexCase::either) && !named.contains(lower_case(name)) &&
            fs::is_directory(it->symlink_status()))
            unnamed.push_back(it->path());
    }
    if (code)
        return std::unexpected(Error::io(code.value()));
    for (const auto& folder : unnamed)
        KIVO_TRY(remove_tree(folder));
    return {};
}

// Staging directories of an install or a repair that was interrupted. Installs and repairs
// of one library happen under its inventory lock, which the caller holds, so none is in use.
Result<void> remove_staging_leftovers(const fs::path& installs) {
    std::error_code code;
    if (fs::is_directory(fs::symlink_status(installs, code))) {
        fs::directory_iterator it(installs, code);
        for (; !code && it != fs::directory_iterator(); it.increment(code)) {
            if (it->path().filename().string().starts_with("kivo-stage-") &&
                fs::is_directory(it->symlink_status()))
                fs::remove_all(it->path(), code);
        }
        if (code)
            return std::unexpected(Error::io(code.value()));
    }
    return {};
}

}  // namespace

std::string inventory_key(std::string_view project, std::string_view version) {
    return std::string(project) + "@" + std::string(version);
}

Result<fs::path> library_directory(const Folders& folders, std::string_view base_url) {
    return KIVO_TRY(cache::kept_root(folders)) / "libraries" / digest(url::registry_base(base_url));
}

Result<std::string> encode_inventory(const Inventory& inventory) {
    ordered_json document = ordered_json::object();
    for (const auto& [key, installed] : inventory) {
        ordered_json entry;
        entry["project"] = installed.project;
        entry["version"] = installed.version;
        entry["digest"] = installed.digest;
        entry["path"] = installed.path;
        entry["active"] = installed.active;
        entry["pinned"] = installed.pinned;
        entry["channel"] = installed.channel ? ordered_json(*installed.channel) : ordered_json();
        entry["checksum"] = installed.checksum ? ordered_json(*installed.checksum) : ordered_json();
        document[key] = std::move(entry);
    }
    return dump_json(document);
}

Result<Inventory> decode_inventory(std::string_view text) {
    const json document = KIVO_TRY(parse_json(text));
    if (!document.is_object())
        return std::unexpected(Error::json("invalid inventory: expected an object"));
    Inventory inventory;
    for (const auto& [key, value] : document.items())
        inventory.emplace(key, KIVO_TRY(decode_installed(value, key)));
    return inventory;
}

Result<Library> Library::open(const Folders& folders, std::string_view base_url) {
    fs::path directory = KIVO_TRY(library_directory(folders, base_url));
    KIVO_TRY(sys::create_directories(directory));
    auto inventory_lock = KIVO_TRY(sys::open(directory / "lock", O_RDWR | O_CREAT, 0666));
    KIVO_TRY(sys::lock_exclusive(inventory_lock));
    Inventory inventory;
    auto text = sys::read_file(directory / "inventory.json");
    if (text)
        inventory = KIVO_TRY(decode_inventory(*text));
    else if (text.error().os_code() != ENOENT)
        return std::unexpected(std::move(text).error());
    // Leftovers cost only disk space and are tried again at the next open, so failing to
    // remove them must not keep the player from the library.
    (void)reclaim_leftovers(directory, inventory);
    return Library(std::move(directory), std::move(inventory_lock), std::move(inventory));
}

Result<fs::path> Library::install_directory(std::string_view digest) const {
    // The check keeps the folder name one plain path component; either case does that, and
    // the digest of the content was already compared where it was installed.
    if (!hex_ok(digest, 64, HexCase::either))
        return std::unexpected(Error::invalid("Invalid installed release digest"));
    return directory_ / "installs" / std::string(digest);
}

Result<Activation> Library::activate(const Release& release, std::span<const std::uint8_t> archive,
                                     std::string_view channel, bool pin, Progress* progress) {
    if (!parse_channel(channel))
        return std::unexpected(Error::input("Invalid installation channel"));
    if (digest(archive) != release.digest)
        return std::unexpected(Error::invalid("Archive checksum mismatch"));
    const fs::path installs = KIVO_TRY(install_directory(release.digest));
    KIVO_TRY(remove_staging_leftovers(installs));
    // A tree installed before is reused only if it still matches the copy of its checksum
    // that another entry of the same content keeps, so a tree rewritten along with the file
    // beside it is unpacked afresh instead of being recorded again.
    std::optional<std::string> reference;
    for (const auto& [key, installed] : inventory_)
        if (installed.digest == release.digest && well_formed_checksum(installed)) {
            reference = installed.checksum;
            break;
        }
    const auto tree = KIVO_TRY(unpack::install_tree(archive, installs, reference, progress));
    const fs::path& bundle = tree.bundle;

    const auto current = active(release.project);
    bool now_active = true;
    bool now_pinned = false;
    if (pin) {
        now_pinned = true;
    } else if (current && current->pinned && current->version != release.version) {
        now_active = false;  // installed beside the pinned version, which stays in play
    } else {
        now_pinned = current && current->pinned && current->version == release.version;
    }
    if (now_active) {
        for (auto& [key, installed] : inventory_)
            if (installed.project == release.project)
                installed.active = installed.pinned = false;
    }
    const Installed recorded{release.project,      release.version, release.digest,
                             bundle.string(),      now_active,      now_pinned,
                             std::string(channel), tree.checksum};
    inventory_[inventory_key(release.project, release.version)] = recorded;
    KIVO_TRY(save_inventory());
    return Activation{recorded, now_active ? recorded : *current};
}

std::optional<Installed> Library::active(std::string_view project) const {
    for (const auto& [key, installed] : inventory_)
        if (installed.project == project && installed.active)
            return installed;
    return std::nullopt;
}

Result<Installed> Library::lookup(std::string_view reference) const {
    if (reference.find('@') != std::string_view::npos) {
        const auto found = inventory_.find(std::string(reference));
        if (found != inventory_.end())
            return found->second;
    } else if (auto installed = active(reference)) {
        return *installed;
    }
    return std::unexpected(Error::input(not_installed));
}

Result<void> Library::keep_checksum(const Installed& installed, const std::string& checksum) {
    for (auto& [key, entry] : inventory_)
        if (entry == installed)
            entry.checksum = checksum;
    return save_inventory();
}

Result<void> Library::play(std::string_view reference, const launch::Opener& opener) {
    const Installed installed = KIVO_TRY(lookup(reference));
    std::error_code code;
    const fs::path bundle = fs::canonical(installed.path, code);
    if (code)
        return std::unexpected(Error::io(code.value()));
    const fs::path installs = fs::canonical(KIVO_TRY(install_directory(installed.digest)), code);
    if (code)
        return std::unexpected(Error::io(code.value()));
    if (!path_within(bundle, installs))
        return std::unexpected(Error::invalid("Invalid installed release path"));
    const std::string checksum =
        KIVO_TRY(launch::check_installed(installed.path, installed.checksum));
    // An install made before copies were kept gets one now that its tree has passed against
    // the file beside it. Best effort: without it the next check falls back the same way.
    if (!installed.checksum)
        (void)keep_checksum(installed, checksum);
    return launch::open_app(KIVO_TRY(launch::launchable(installed.path)), opener);
}

Result<repair::Repaired>
Library::repair(std::string_view key, std::span<const std::uint8_t> archive, Progress* progress) {
    if (key.find('@') == std::string_view::npos)
        return std::unexpected(Error::input(not_installed));
    const Installed installed = KIVO_TRY(lookup(key));
    if (digest(archive) != installed.digest)
        return std::unexpected(Error::invalid("Archive checksum mismatch"));
    // The tree may be gone, so its place is judged by its path's components alone: the
    // package's root "app" (or the bundle in it) in a "ready-" directory of this digest's
    // install directory.
    const fs::path bundle = installed.path;
    const fs::path installs = KIVO_TRY(install_directory(installed.digest));
    if (package::root_of(bundle, package::native).parent_path().parent_path() != installs ||
        !path_within(bundle, installs))
        return std::unexpected(Error::invalid("Invalid installed release path"));
    KIVO_TRY(remove_staging_leftovers(installs));
    std::optional<std::string_view> reference;
    if (well_formed_checksum(installed))
        reference = *installed.checksum;
    auto repaired = KIVO_TRY(repair::rebuild(archive, bundle, progress, reference));
    // The rebuilt tree comes from the verified archive, so its checksum is the copy to keep
    // where the entry had none (or a garbled one).
    if (!reference)
        KIVO_TRY(keep_checksum(installed, repaired.checksum));
    return repaired;
}

Result<void> Library::remove(std::string_view key) {
    if (key.find('@') == std::string_view::npos)
        return std::unexpected(
            Error::input("Specify namespace/project@version to remove an installation"));
    const Installed installed = KIVO_TRY(lookup(key));
    const fs::path installs = KIVO_TRY(install_directory(installed.digest));
    inventory_.erase(std::string(key));
    KIVO_TRY(save_inventory());
    for (const auto& [other_key, other] : inventory_)
        if (same_folder(other.digest, installed.digest))
            return {};  // those files are still in use
    return remove_tree(installs);
}

Result<void> Library::set_pin(std::string_view project, bool pin) {
    for (auto& [key, installed] : inventory_) {
        if (installed.project == project && installed.active) {
            installed.pinned = pin;
            return save_inventory();
        }
    }
    return std::unexpected(Error::input("No active installation"));
}

Result<std::uint64_t> Library::reclaimable(std::string_view reference) const {
    const Installed installed = KIVO_TRY(lookup(reference));
    int sharing = 0;
    for (const auto& [key, other] : inventory_)
        if (other.digest == installed.digest)
            ++sharing;
    if (sharing > 1)
        return 0;
    return tree_size(KIVO_TRY(install_directory(installed.digest)));
}

Result<void> Library::save_inventory() const {
    failpoint("library.saving");
    KIVO_TRY(durable::replace_file(directory_, "inventory.json",
                                   KIVO_TRY(encode_inventory(inventory_))));
    failpoint("library.saved");
    return {};
}

namespace {

// The libraries under `at` record their games' paths under `from`: they now say `to`. A
// library whose inventory cannot be read is left as it is (opening it reports that), and
// paths outside its folder are kept (playing refuses them, as before).
Result<void> relocate_inventories(const fs::path& at, const fs::path& from, const fs::path& to) {
    for (const auto& library : KIVO_TRY(sys::list_directory(at))) {
        const auto name = library.path().filename();
        auto text = sys::read_file(library.path() / "inventory.json");
        if (!text)
            continue;
        auto inventory = decode_inventory(*text);
        if (!inventory)
            continue;
        bool changed = false;
        for (auto& [key, installed] : *inventory) {
            const fs::path path = installed.path;
            if (!path_within(path, from / name))
                continue;
            installed.path = (to / name / path.lexically_relative(from / name)).string();
            changed = true;
        }
        if (changed)
            KIVO_TRY(durable::replace_file(library.path(), "inventory.json",
                                           KIVO_TRY(encode_inventory(*inventory))));
    }
    return {};
}

}  // namespace

Result<void> move_previous(const Folders& folders) {
    return cache::move_previous(folders, relocate_inventories);
}

}  // namespace kivo::library
