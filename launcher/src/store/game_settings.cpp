/*
 * Keeps one record of play settings per project: two switches, a list of launch arguments and a
 * map of environment variables. A request starts from the stored record, or from the defaults when
 * there is none, lays the given changes over it, checks the result and writes it back only if
 * something was given. One check of the launch options serves both reading and changing, so both
 * paths hold to the same limits. Bad input fails as invalid input with a precise reason, while a
 * bad record fails with one general message.
 */
#include "kivo_app/store/game_settings.hpp"

#include "kivo/checks.hpp"
#include "kivo_app/app/environment.hpp"
#include "kivo_app/platform/sandbox.hpp"

#include <algorithm>
#include <string>

namespace kivo::app {

using nlohmann::json;

namespace {

// These names are shared by the stored record, the requested changes and the answer. Renaming one
// would orphan that member in existing records: reading skips members it does not find, so the
// setting would silently fall back to its default.
constexpr const char* sandbox_member = "sandbox";
constexpr const char* network_member = "network";
constexpr const char* arguments_member = "arguments";
constexpr const char* environment_member = "environment";

// Every name the launcher reads itself (its registry, its site, the publisher's key) starts
// so: none of them is a game's business, and a future secret is covered before it exists.
constexpr std::string_view launcher_prefix = "KIVO_";

std::string damaged(std::string_view project) {
    return "The stored settings of " + std::string(project) + " are damaged";
}

// Compares against ASCII ranges, so the result does not depend on the locale. The empty test must
// come first, because front() needs a character. For example, "_2D" passes and "2D" does not.
bool portable_name(std::string_view name) {
    const auto word = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    return !name.empty() && !(name.front() >= '0' && name.front() <= '9') &&
           std::all_of(name.begin(), name.end(), word);
}

// The launch options of `value`, or nothing when it is not of their shape.
std::optional<std::vector<std::string>> as_arguments(const json& value) {
    if (!value.is_array())
        return std::nullopt;
    // An empty array gives an empty list, not nothing; callers rely on that difference to tell
    // cleared options from a wrong shape.
    std::vector<std::string> out;
    for (const auto& item : value) {
        // One item that is not text rejects the whole list; nothing is converted or dropped, so
        // ["-w", 800] yields nothing.
        if (!item.is_string())
            return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Same contract as as_arguments: an empty object is a valid empty map, and a single value that is
// not text, such as {"LEVEL": 3}, rejects everything.
std::optional<std::map<std::string, std::string>> as_environment(const json& value) {
    if (!value.is_object())
        return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [name, item] : value.items()) {
        if (!item.is_string())
            return std::nullopt;
        out.emplace(name, item.get<std::string>());
    }
    return out;
}

// The switches are written even when they equal the defaults. An omitted list or map reads back as
// empty, so clearing launch options with [] or {} removes the member from the record.
json stored_form(const GameSettings& settings) {
    json out{{sandbox_member, settings.sandbox}, {network_member, settings.network}};
    // Absent when empty, so a game without launch options keeps the record it always had.
    if (!settings.arguments.empty())
        out[arguments_member] = settings.arguments;
    if (!settings.environment.empty())
        out[environment_member] = settings.environment;
    return out;
}

}  // namespace

// Unlike stored_form, this includes empty arguments and environment, so a caller finds the same
// five members every time.
json GameSettings::to_json(std::string_view project) const {
    return {{arguments_member, arguments},
            {environment_member, environment},
            {network_member, network},
            {"project", project},
            {sandbox_member, sandbox}};
}

// Returns the first problem found, or nothing when all is acceptable. Arguments are checked before
// variables, and variables go in the map's sorted order, so the same input gives the same message.
std::optional<std::string>
launch_options_problem(const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment) {
    const std::string limit = std::to_string(max_launch_text_bytes);
    if (arguments.size() > max_launch_arguments)
        return "\"arguments\" may hold at most " + std::to_string(max_launch_arguments) +
               " arguments";
    for (const auto& argument : arguments) {
        if (argument.find('\0') != std::string::npos)
            return "\"arguments\": an argument may not hold a NUL character";
        // Sizes count bytes, not characters: "é" in UTF-8 uses two. A text of exactly the limit is
        // accepted.
        if (argument.size() > max_launch_text_bytes)
            return "\"arguments\": an argument may hold at most " + limit + " bytes";
    }
    if (environment.size() > max_launch_variables)
        return "\"environment\" may hold at most " + std::to_string(max_launch_variables) +
               " variables";
    for (const auto& [name, value] : environment) {
        // Names are quoted back only once they are known to be plain words.
        if (name.empty())
            return "\"environment\": a variable needs a name";
        if (name.find('\0') != std::string::npos)
            return "\"environment\": a name may not hold a NUL character";
        if (name.find('=') != std::string::npos)
            return "\"environment\": a name may not hold \"=\"";
        if (name.size() > max_variable_name_bytes)
            return "\"environment\": a name may hold at most " +
                   std::to_string(max_variable_name_bytes) + " bytes";
        // This also covers the empty, NUL and "=" cases above; those come first only to give a
        // more exact reason. From here on the name is plain enough to appear in messages.
        if (!portable_name(name))
            return "\"environment\": a name holds letters, digits and \"_\" only, and does not "
                   "start with a digit";
        // Tested before the prefix, so a name that matches both gets the message about the secret.
        for (const auto secret : secret_variables)
            if (name == secret)
                return "\"environment\": " + name +
                       " holds a publisher's secret and is never given to a game";
        if (name.starts_with(launcher_prefix))
            return "\"environment\": " + name + " is the launcher's own setting";
        for (const auto own : sandbox::own_variables)
            if (name == own)
                return "\"environment\": the launcher sets " + name + " for the game itself";
        if (value.find('\0') != std::string::npos)
            return "\"environment\": the value of " + name + " may not hold a NUL character";
        if (value.size() > max_launch_text_bytes)
            return "\"environment\": the value of " + name + " may hold at most " + limit +
                   " bytes";
    }
    return std::nullopt;
}

// A project without a record gets the defaults, which is not a failure; a record of the wrong
// shape is one, and no part of it is used.
Outcome<GameSettings> read_game_settings(RecordStore& store, std::string_view project) {
    const auto stored = KIVO_TRY(store.get(game_settings_kind, project));
    GameSettings settings;
    if (!stored)
        return settings;
    if (!stored->is_object())
        return fail(damaged(project));
    // Each pair ties a member name to the field it fills, so both switches share one loop. A
    // missing member keeps its default, but a null one counts as damage because it is not a
    // boolean.
    for (const auto& [member, field] : {std::pair{sandbox_member, &GameSettings::sandbox},
                                        std::pair{network_member, &GameSettings::network}}) {
        const auto found = stored->find(member);
        if (found == stored->end())
            continue;
        if (!found->is_boolean())
            return fail(damaged(project));
        settings.*field = found->get<bool>();
    }
    // Stored launch options are checked again: a record changed behind the launcher's back
    // never hands a game what the action would have refused.
    if (const auto found = stored->find(arguments_member); found != stored->end()) {
        auto arguments = as_arguments(*found);
        if (!arguments)
            return fail(damaged(project));
        settings.arguments = std::move(*arguments);
    }
    if (const auto found = stored->find(environment_member); found != stored->end()) {
        auto environment = as_environment(*found);
        if (!environment)
            return fail(damaged(project));
        settings.environment = std::move(*environment);
    }
    if (launch_options_problem(settings.arguments, settings.environment))
        return fail(damaged(project));
    return settings;
}

Outcome<json> game_settings(RecordStore& store, std::string_view project, const json& changes) {
    if (!project_ok(project))
        return fail("Expected namespace/project", FailureKind::invalid_input);
    // Changes build on the stored values, so members left out of the request stay as they were. A
    // damaged record stops the request here, before any change is applied.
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
    if (const auto found = changes.find(arguments_member); found != changes.end()) {
        auto arguments = as_arguments(*found);
        if (!arguments)
            return fail("\"arguments\" must be a list of texts", FailureKind::invalid_input);
        // The given list replaces the stored one whole; nothing is appended. The environment below
        // works the same way, so a variable left out of the new map is gone.
        settings.arguments = std::move(*arguments);
        changed = true;
    }
    if (const auto found = changes.find(environment_member); found != changes.end()) {
        auto environment = as_environment(*found);
        if (!environment)
            return fail("\"environment\" must map names to texts", FailureKind::invalid_input);
        settings.environment = std::move(*environment);
        changed = true;
    }
    // Runs on the merged settings before the write, so a request with one bad member saves none of
    // its changes, not even a valid switch.
    if (auto problem = launch_options_problem(settings.arguments, settings.environment))
        return fail(std::move(*problem), FailureKind::invalid_input);
    // Only a change is written: reading the settings of a game leaves no record behind.
    if (changed)
        KIVO_TRY(store.put(game_settings_kind, project, stored_form(settings)));
    return settings.to_json(project);
}

}  // namespace kivo::app
