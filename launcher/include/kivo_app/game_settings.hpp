#pragma once

#include "kivo_app/record_store.hpp"
#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kivo::app {

/// The record kind of each game's own settings, one record per project reference.
inline constexpr std::string_view game_settings_kind = "game_settings";

/// How the player wants one game to run; a game never changed runs confined, with the
/// network.
struct GameSettings {
    /// Whether the game runs in its sandbox. Off only when the player says so for it.
    bool sandbox = true;
    /// Whether a confined game shares the network of the player's session.
    bool network = true;

    /// {"network": bool, "project": project, "sandbox": bool}.
    [[nodiscard]] nlohmann::json to_json(std::string_view project) const;
};

/// The game's stored settings, defaults when none are stored. A stored record that is not
/// what `change_game_settings` writes fails with "The stored settings of PROJECT are
/// damaged", so a damaged record never turns the sandbox off.
[[nodiscard]] Outcome<GameSettings> read_game_settings(RecordStore& store,
                                                       std::string_view project);

/// The `game_settings` action: with none of "sandbox" and "network" it reads; otherwise it
/// applies those given (each true or false), stores the result and answers it. A project
/// reference that is not "namespace/project" or a value that is not a boolean fails with a
/// sentence naming the member, and nothing is stored.
[[nodiscard]] Outcome<nlohmann::json> game_settings(RecordStore& store, std::string_view project,
                                                    const nlohmann::json& changes);

}  // namespace kivo::app
