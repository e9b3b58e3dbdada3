#include "kivo_app/game_settings.hpp"

#include "kivo/checks.hpp"

#include <string>

namespace kivo::app {

using nlohmann::json;

namespace {

constexpr const char* sandbox_member = "sandbox";
constexpr const char* network_member = "network";

std::string damaged(std::string_view project) {
    return "The stored settings of " + std::string(project) + " are damaged";
}

}  // namespace

json GameSettings::to_json(std::string_view project) const {
    return {{network_member, network}, {"project", project}, {sandbox_member, sandbox}};
}

Outcome<GameSettings> read_game_settings(RecordStore& store, std::string_view project) {
    const auto stored = KIVO_TRY(store.get(game_settings_kind, project));
    GameSettings settings;
    if (!stored)
        return settings;
    if (!stored->is_object())
        return fail(damaged(project));
    for (const auto& [member, field] : {std::pair{sandbox_member, &GameSettings::sandbox},
                                        std::pair{network_member, &GameSettings::network}}) {
        const auto found = stored->find(member);
        if (found == stored->end())
            continue;
        if (!found->is_boolean())
            return fail(damaged(project));
        settings.*field = found->get<bool>();
    }
    return settings;
}

Outcome<json> game_settings(RecordStore& store, std::string_view project, const json& changes) {
    if (!project_ok(project))
        return fail("Expected namespace/project", FailureKind::invalid_input);
    GameSettings settings = KIVO_TRY(read_game_settings(store, project));
    bool changed = false;
    for (const auto& [member, field] : {std::pair{sandbox_member, &GameSettings::sandbox},
                                        std::pair{network_member, &GameSettings::network}}) {
        const auto found = changes.find(member);
        if (found == changes.end())
            continue;
        if (!found->is_boolean())
            return fail("\"" + std::string(member) + "\" must be true or false",
                        FailureKind::invalid_input);
        settings.*field = found->get<bool>();
        changed = true;
    }
    // Only a change is written: reading the settings of a game leaves no record behind.
    if (changed)
        KIVO_TRY(
            store.put(game_settings_kind, project,
                      {{sandbox_member, settings.sandbox}, {network_member, settings.network}}));
    return settings.to_json(project);
}

}  // namespace kivo::app
