#pragma once

#include "kivo/error.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace kivo {

/// The user's base folders, found once by a front end at start-up and handed to everything
/// that keeps files; nothing below the front ends reads `HOME` or the XDG variables. On
/// Linux each is its XDG variable when that is an absolute path, else the freedesktop
/// default under `HOME` (~/.local/share, ~/.local/state, ~/.cache); on macOS the folders of
/// "Library" under `HOME`. A folder is none when neither gives one.
struct Folders {
    /// What must not be lost: installed games, their inventory, pinned roots, the
    /// launcher's records.
    std::optional<std::filesystem::path> data;
    /// What should survive a restart but is no document of the user's: the installation id.
    std::optional<std::filesystem::path> state;
    /// What can be fetched again: downloaded archives and their parts.
    std::optional<std::filesystem::path> cache;
    /// `HOME` itself, to find what earlier versions kept under it.
    std::optional<std::filesystem::path> home;

    /// The folders that the variables `lookup` answers give (nullptr: unset).
    [[nodiscard]] static Folders from(const std::function<const char*(const char*)>& lookup);
    /// The folders of this process's environment. For front ends only.
    [[nodiscard]] static Folders from_environment();
};

}  // namespace kivo

namespace kivo::cache {

/// Where the core library keeps what it caches (the archive cache): the cache folder, then
/// "example.kivo.cli". Creates nothing. Fails with the `Input` error "HOME is required to
/// cache releases" when there is no cache folder.
[[nodiscard]] Result<std::filesystem::path> root(const Folders& folders);

/// Where the core library keeps what must not be lost ("libraries", "trusted-roots"): the
/// data folder, then "example.kivo.cli" (on macOS the cache root, as before). Same failure.
[[nodiscard]] Result<std::filesystem::path> kept_root(const Folders& folders);

/// Where the core library keeps its state ("installation-id"): the state folder, then
/// "example.kivo.cli" (on macOS the cache root). Same failure.
[[nodiscard]] Result<std::filesystem::path> state_root(const Folders& folders);

/// Where earlier versions kept everything on Linux: `HOME`, ".cache", "example.kivo.cli";
/// none on macOS, where nothing moved, or without `HOME`.
[[nodiscard]] std::optional<std::filesystem::path> previous_root(const Folders& folders);

/// Told, before a moved "libraries" folder is put in place, the folder as it stands (`at`),
/// where it was (`from`) and where it is going (`to`), so that what it records of its own
/// place can follow. Called again with `from` and `to` exchanged when the move is undone.
using Relocate =
    std::function<Result<void>(const std::filesystem::path& at, const std::filesystem::path& from,
                               const std::filesystem::path& to)>;

/// Moves what earlier versions kept in `previous_root` ("libraries", "trusted-roots",
/// "installation-id") to `kept_root` and `state_root`, once: each one atomically, by rename
/// on one file system, else by copying to a temporary sibling that is flushed and renamed
/// into place before the old one goes. Something already at the new place is never
/// replaced (the old one then stays where it was). Several processes may call it at once:
/// a lock on the new root lets one of them move, and the libraries' own locks are taken
/// before a library moves. A move that a crash interrupted is finished by the next call.
/// Fails with `Io`; nothing is lost on failure. `library::move_previous` is the call with
/// the library's own `relocate`.
[[nodiscard]] Result<void> move_previous(const Folders& folders, const Relocate& relocate);

}  // namespace kivo::cache
