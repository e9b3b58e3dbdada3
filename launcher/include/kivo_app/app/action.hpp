#pragma once

#include "kivo_app/store/recipe.hpp"
#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kivo::app {

// One struct per operation the page can ask for, members as the page sends them. Each
// carries its "op" name, whether it holds "library.lock" for its whole run (`locks_library`:
// its route then takes the lock's proof, `LauncherLock::Held`), whether it waits for that
// lock in the install queue, cancellable and listed by `downloads` (`joins_install_queue`,
// which needs the lock and a project and version to show), and, when it has members, the
// decoder of its action object. The tables of names and decoders are built
// from `Action`, and dispatch has no catch-all route, so an operation added here does not
// compile until it is given a route. Equality lets a decoded action be compared whole.
namespace ops {

struct Host {
    static constexpr std::string_view name = "host";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    bool operator==(const Host&) const = default;
};
struct Catalog {
    static constexpr std::string_view name = "catalog";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    bool operator==(const Catalog&) const = default;
};
struct Library {
    static constexpr std::string_view name = "library";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    bool operator==(const Library&) const = default;
};
struct Recipes {
    static constexpr std::string_view name = "recipes";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    bool operator==(const Recipes&) const = default;
};
struct Game {
    static constexpr std::string_view name = "game";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<Game> decode(const nlohmann::json& action);
    std::string project, version;
    bool operator==(const Game&) const = default;
};
struct History {
    static constexpr std::string_view name = "history";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<History> decode(const nlohmann::json& action);
    std::string project;
    bool operator==(const History&) const = default;
};
struct Install {
    static constexpr std::string_view name = "install";
    static constexpr bool locks_library = true;
    static constexpr bool joins_install_queue = true;
    static Outcome<Install> decode(const nlohmann::json& action);
    std::string project, version;
    bool pin = false;
    bool operator==(const Install&) const = default;
};
struct PlayLocal {
    static constexpr std::string_view name = "play_local";
    static constexpr bool locks_library = true;
    static constexpr bool joins_install_queue = false;
    static Outcome<PlayLocal> decode(const nlohmann::json& action);
    std::string project;
    std::optional<std::string> version;
    bool operator==(const PlayLocal&) const = default;
};
struct PlayWeb {
    static constexpr std::string_view name = "play_web";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<PlayWeb> decode(const nlohmann::json& action);
    std::string project, version;
    bool operator==(const PlayWeb&) const = default;
};
struct Bookmark {
    static constexpr std::string_view name = "bookmark";
    static constexpr bool locks_library = true;
    static constexpr bool joins_install_queue = false;
    static Outcome<Bookmark> decode(const nlohmann::json& action);
    std::string project, version;
    bool operator==(const Bookmark&) const = default;
};
struct Uninstall {
    static constexpr std::string_view name = "uninstall";
    static constexpr bool locks_library = true;
    static constexpr bool joins_install_queue = false;
    static Outcome<Uninstall> decode(const nlohmann::json& action);
    std::string project;
    std::optional<std::string> version;
    /// With the project's last installed version, also delete the game's own home (its
    /// saves and settings); kept unless asked.
    bool delete_saves = false;
    bool operator==(const Uninstall&) const = default;
};
struct Pin {
    static constexpr std::string_view name = "pin";
    static constexpr bool locks_library = true;
    static constexpr bool joins_install_queue = false;
    static Outcome<Pin> decode(const nlohmann::json& action);
    std::string project;
    bool pin = false;
    bool operator==(const Pin&) const = default;
};
struct Save {
    static constexpr std::string_view name = "save";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<Save> decode(const nlohmann::json& action);
    Recipe recipe;
    bool operator==(const Save&) const = default;
};
struct Build {
    static constexpr std::string_view name = "build";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<Build> decode(const nlohmann::json& action);
    Recipe recipe;
    bool operator==(const Build&) const = default;
};
struct Cancel {
    static constexpr std::string_view name = "cancel";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    bool operator==(const Cancel&) const = default;
};
struct Validate {
    static constexpr std::string_view name = "validate";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<Validate> decode(const nlohmann::json& action);
    Recipe recipe;
    bool operator==(const Validate&) const = default;
};
struct Publish {
    static constexpr std::string_view name = "publish";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<Publish> decode(const nlohmann::json& action);
    Recipe recipe;
    bool operator==(const Publish&) const = default;
};
struct Analytics {
    static constexpr std::string_view name = "analytics";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<Analytics> decode(const nlohmann::json& action);
    std::string project;
    bool operator==(const Analytics&) const = default;
};
struct Rollout {
    static constexpr std::string_view name = "rollout";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<Rollout> decode(const nlohmann::json& action);
    std::string project, action;
    std::optional<std::string> version;
    std::optional<std::uint8_t> percent;
    bool operator==(const Rollout&) const = default;
};
struct Select {
    static constexpr std::string_view name = "select";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<Select> decode(const nlohmann::json& action);
    std::string project, version;
    std::optional<std::string> previous;
    bool operator==(const Select&) const = default;
};
struct Account {
    static constexpr std::string_view name = "account";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<Account> decode(const nlohmann::json& action);
    std::string namespace_, action, secret;
    bool operator==(const Account&) const = default;
};
struct CopyLink {
    static constexpr std::string_view name = "copy_link";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<CopyLink> decode(const nlohmann::json& action);
    std::string project, version;
    bool operator==(const CopyLink&) const = default;
};
struct PickDirectory {
    static constexpr std::string_view name = "pick_directory";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    bool operator==(const PickDirectory&) const = default;
};
struct Repair {
    static constexpr std::string_view name = "repair";
    static constexpr bool locks_library = true;
    static constexpr bool joins_install_queue = true;
    static Outcome<Repair> decode(const nlohmann::json& action);
    std::string project, version;
    bool operator==(const Repair&) const = default;
};

struct CancelInstall {
    static constexpr std::string_view name = "cancel_install";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<CancelInstall> decode(const nlohmann::json& action);
    std::string project;
    /// Only the installs asked for with this channel or version; none: every one of `project`.
    std::optional<std::string> version;
    bool operator==(const CancelInstall&) const = default;
};
struct Downloads {
    static constexpr std::string_view name = "downloads";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    bool operator==(const Downloads&) const = default;
};
struct Settings {
    static constexpr std::string_view name = "settings";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    bool operator==(const Settings&) const = default;
};
struct SetSettings {
    static constexpr std::string_view name = "set_settings";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<SetSettings> decode(const nlohmann::json& action);
    /// The action object itself: the settings read the members they know, and tell an
    /// absent member (unchanged) from a null one.
    nlohmann::json changes;
    bool operator==(const SetSettings&) const = default;
};
struct GameLog {
    static constexpr std::string_view name = "game_log";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<GameLog> decode(const nlohmann::json& action);
    std::string project;
    bool operator==(const GameLog&) const = default;
};
struct GameSettings {
    static constexpr std::string_view name = "game_settings";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<GameSettings> decode(const nlohmann::json& action);
    std::string project;
    /// The action object itself: "sandbox" and "network" change the settings when present.
    nlohmann::json changes;
    bool operator==(const GameSettings&) const = default;
};
/// The download and unpacked size of this machine's native build of a release.
struct Sizes {
    static constexpr std::string_view name = "sizes";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<Sizes> decode(const nlohmann::json& action);
    std::string project, version;
    bool operator==(const Sizes&) const = default;
};

struct Updates {
    static constexpr std::string_view name = "updates";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<Updates> decode(const nlohmann::json& action);
    /// Ask the registry now rather than answer the last check's result.
    bool check = false;
    bool operator==(const Updates&) const = default;
};

struct BuildLog {
    static constexpr std::string_view name = "build_log";
    static constexpr bool locks_library = false;
    static constexpr bool joins_install_queue = false;
    static Outcome<BuildLog> decode(const nlohmann::json& action);
    /// The recipe's project, as the build was run with it (may be blank).
    std::string project;
    /// Also open the file with the desktop's viewer.
    bool open = false;
    bool operator==(const BuildLog&) const = default;
};

struct DesktopEntry {
    static constexpr std::string_view name = "desktop_entry";
    // Reads the library to learn what is installed, as uninstall changes it.
    static constexpr bool locks_library = true;
    static constexpr bool joins_install_queue = false;
    static Outcome<DesktopEntry> decode(const nlohmann::json& action);
    std::string project;
    /// The action object itself: "menu" and "desktop" add or remove the entries when present.
    nlohmann::json changes;
    bool operator==(const DesktopEntry&) const = default;
};
}  // namespace ops

/// A decoded request of the page, one variant per operation. The declaration order is the
/// order in which an unknown "op" lists the known ones.
using Action =
    std::variant<ops::Host, ops::Catalog, ops::Library, ops::Recipes, ops::Game, ops::History,
                 ops::Install, ops::PlayLocal, ops::PlayWeb, ops::Bookmark, ops::Uninstall,
                 ops::Pin, ops::Save, ops::Build, ops::Cancel, ops::Validate, ops::Publish,
                 ops::Analytics, ops::Rollout, ops::Select, ops::Account, ops::CopyLink,
                 ops::PickDirectory, ops::Repair, ops::CancelInstall, ops::Downloads, ops::Settings,
                 ops::SetSettings, ops::GameLog, ops::GameSettings, ops::Sizes, ops::Updates,
                 ops::BuildLog, ops::DesktopEntry>;

/// The action's "op" name.
[[nodiscard]] std::string_view op_name(const Action& action) noexcept;

/// Decodes an action object. The failure reads as the bridge's argument error: it names
/// the argument "action" and the command "dispatch", then the decoder's message (an
/// unknown "op" lists every operation in declaration order).
[[nodiscard]] Outcome<Action> decode_action(const nlohmann::json& value);

/// Parses and decodes the action's JSON text (invalid JSON fails the same way).
[[nodiscard]] Outcome<Action> decode_action_text(std::string_view text);

}  // namespace kivo::app
