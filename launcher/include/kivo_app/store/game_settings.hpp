#pragma once

#include "kivo_app/store/record_store.hpp"
#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::app {

/// The record kind of each game's own settings, one record per project reference.
inline constexpr std::string_view game_settings_kind = "game_settings";

/// The most launch options a game keeps, and the longest each may be.
inline constexpr std::size_t max_launch_arguments = 64;
inline constexpr std::size_t max_launch_variables = 64;
inline constexpr std::size_t max_launch_text_bytes = 4096;
inline constexpr std::size_t max_variable_name_bytes = 128;

/// How the player wants one game to run; a game never changed runs confined, with the
/// network, and with no launch options.
struct GameSettings {
    /// Whether the game runs in its sandbox. Off only when the player says so for it.
    bool sandbox = true;
    /// Whether a confined game shares the network of the player's session.
    bool network = true;
    /// Arguments after the program's name, handed to it as they are (no shell reads them).
    std::vector<std::string> arguments;
    /// Variables set for the game over what it would get, by name.
    std::map<std::string, std::string> environment;

    /// {"arguments": [...], "environment": {...}, "network": bool, "project": project,
    /// "sandbox": bool}.
    [[nodiscard]] nlohmann::json to_json(std::string_view project) const;
};

/// Why the launch options are refused, as a sentence naming the member, or nothing when
/// they may be stored: too many or too long, a NUL anywhere, an empty name, a name with "=" or
/// that is not portable (letters, digits and "_", not starting with a digit), a name the
/// launcher keeps to itself (every "KIVO_" name, the publisher's secret among them), or one the
/// launcher sets for the game (its home, its folders, its display's authority, its sound
/// server, its path, its account's name).
[[nodiscard]] std::optional<std::string>
launch_options_problem(const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment);

/// The game's stored settings, defaults when none are stored. A stored record that is not
/// what `change_game_settings` writes fails with "The stored settings of PROJECT are
/// damaged", so a damaged record never turns the sandbox off.
[[nodiscard]] Outcome<GameSettings> read_game_settings(RecordStore& store,
                                                       std::string_view project);

/// The `game_settings` action: with none of "sandbox", "network", "arguments" and
/// "environment" it reads; otherwise it applies those given ("sandbox" and "network" true or
/// false, "arguments" a list of texts, "environment" an object of texts, each replacing the
/// whole stored list), stores the result and answers it. A project reference that is not
/// "namespace/project", a value of the wrong type or launch options that
/// `launch_options_problem` refuses fail with a sentence naming the member, and nothing is
/// stored.
[[nodiscard]] Outcome<nlohmann::json> game_settings(RecordStore& store, std::string_view project,
                                                    const nlohmann::json& changes);

}  // namespace kivo::app
