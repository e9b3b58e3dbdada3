#pragma once

#include "kivo/cache.hpp"
#include "kivo/error.hpp"
#include "kivo/launch.hpp"
#include "kivo/native.hpp"
#include "kivo/progress.hpp"
#include "kivo/repair.hpp"
#include "kivo/sys.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::library {

/// One installed release, as the inventory records it.
struct Installed {
    std::string project;
    std::string version;
    /// The archive's SHA-256; names the install directory.
    std::string digest;
    /// The installed package: the Linux package's root, or the ".app" bundle on macOS.
    std::string path;
    bool active = false;
    bool pinned = false;
    /// "stable" or "beta"; absent for entries recorded before channels were.
    std::optional<std::string> channel;
    /// The launcher's own copy of the install's tree checksum, kept here, outside the install
    /// folder, so that a game that rewrites its files and the "checksum" file beside them is
    /// still caught. Absent for installs made before the copy was kept: the first check that
    /// passes records it.
    std::optional<std::string> checksum;

    bool operator==(const Installed&) const = default;
};

/// The inventory key of a release: "namespace/project@version".
[[nodiscard]] std::string inventory_key(std::string_view project, std::string_view version);

/// Inventory keys ("namespace/project@version") to installations, in byte order.
using Inventory = std::map<std::string, Installed>;

/// What `Library::activate` decided, once, for one install: the front ends make their own
/// records from it rather than derive it again.
struct Activation {
    /// The release's entry as recorded: its bundle path, digest, channel, and whether it is
    /// now the active installation and pinned.
    Installed installed;
    /// The project's active installation afterwards: `installed`, or the pinned version it
    /// was installed beside, which stays the one played.
    Installed active;

    /// True when the release was installed beside a pinned other version.
    [[nodiscard]] bool beside_pinned() const noexcept { return !installed.active; }
};

/// The native releases installed for one registry, shared by every launcher process of the
/// user. Opening it takes the inventory lock (the file "lock" in the library folder), which
/// is held until the object is dropped; the inventory is read whole on open and rewritten
/// whole on every change. Not to be confused with the launcher's "library.lock" in its data
/// directory (`app::LauncherLock`), which orders the launcher's actions around this one.
class Library {
  public:
    /// Opens (creating as needed) the library of the registry at `base_url` under the cache
    /// root and waits for its inventory lock. Fails with `Io` for file failures and `Json` for a
    /// malformed inventory.
    [[nodiscard]] static Result<Library> open(const Folders& folders, std::string_view base_url);

    /// Installs verified archive bytes of `release` and records them; decides which version
    /// of the project is active and pinned, and answers that decision. Unpacking and the
    /// tree checksum are counted on `progress`.
    [[nodiscard]] Result<Activation> activate(const Release& release,
                                              std::span<const std::uint8_t> archive,
                                              std::string_view channel, bool pin,
                                              Progress* progress = nullptr);

    /// Rebuilds the installed tree of the inventory key `key` from its verified archive
    /// (`repair::rebuild`, against the entry's copy of its checksum when it has a well-formed
    /// one); the inventory changes only to record that copy where it was missing or garbled.
    /// Fails with "Expected an installed namespace/project@version", "Archive checksum
    /// mismatch" when the bytes are not the entry's digest, "Invalid installed release path"
    /// when its path does not lie in its install directory, the errors of the rebuild, and
    /// those of saving the inventory.
    [[nodiscard]] Result<repair::Repaired> repair(std::string_view key,
                                                  std::span<const std::uint8_t> archive,
                                                  Progress* progress = nullptr);

    /// The project's active installation, if any.
    [[nodiscard]] std::optional<Installed> active(std::string_view project) const;

    /// The installation named by an inventory key, or the active one of a bare project.
    /// Fails with "Expected an installed namespace/project@version".
    [[nodiscard]] Result<Installed> lookup(std::string_view reference) const;

    /// Re-verifies the named installation (against its checksum beside the tree and the
    /// entry's copy of it) and opens it. An entry without a copy gets one once its tree passed.
    [[nodiscard]] Result<void> play(std::string_view reference, const launch::Opener& opener);

    /// Removes one installation, and its files when no other installation shares them.
    [[nodiscard]] Result<void> remove(std::string_view key);

    /// Pins or unpins the project's active installation. Fails with "No active installation".
    [[nodiscard]] Result<void> set_pin(std::string_view project, bool pin);

    /// The bytes that removing the named installation would free (0 while shared).
    [[nodiscard]] Result<std::uint64_t> reclaimable(std::string_view reference) const;

    /// Writes the inventory durably (temporary file, flush, rename, flush the directory).
    [[nodiscard]] Result<void> save_inventory() const;

    [[nodiscard]] const Inventory& inventory() const noexcept { return inventory_; }
    [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }

  private:
    Library(std::filesystem::path directory, sys::Fd inventory_lock, Inventory inventory)
        : directory_(std::move(directory)), inventory_lock_(std::move(inventory_lock)),
          inventory_(std::move(inventory)) {}

    Result<std::filesystem::path> install_directory(std::string_view digest) const;
    /// Sets the checksum copy of every entry equal to `installed` and saves the inventory.
    Result<void> keep_checksum(const Installed& installed, const std::string& checksum);

    std::filesystem::path directory_;
    /// The inventory lock, held for the object's life.
    sys::Fd inventory_lock_;
    Inventory inventory_;
};

/// The directory of the library of `base_url` (trailing "/" ignored) under `cache::kept_root`.
[[nodiscard]] Result<std::filesystem::path> library_directory(const Folders& folders,
                                                              std::string_view base_url);

/// The inventory as stored: compact JSON, keys in byte order, members in declared order.
[[nodiscard]] Result<std::string> encode_inventory(const Inventory& inventory);

/// Reads a stored inventory; absent `active`, `pinned` and `channel` take their defaults.
[[nodiscard]] Result<Inventory> decode_inventory(std::string_view text);

/// `cache::move_previous` for the libraries: every inventory's `path` under the old library
/// folder is rewritten to the same place under the new one before the folder goes there,
/// so the installed games play from their new place. The front ends call it at start-up.
[[nodiscard]] Result<void> move_previous(const Folders& folders);

}  // namespace kivo::library
