#include "kivo_app/action.hpp"

#include "kivo/json.hpp"
#include "kivo_app/decode.hpp"

#include <array>

namespace kivo::app {

namespace {

using nlohmann::json;
namespace d = decode;

constexpr std::array<std::string_view, std::variant_size_v<Action>> op_names{
    "host",    "catalog",    "library",  "recipes",   "game",          "history",
    "install", "play_local", "play_web", "bookmark",  "uninstall",     "pin",
    "save",    "build",      "cancel",   "validate",  "publish",       "analytics",
    "rollout", "select",     "account",  "copy_link", "pick_directory"};

Outcome<Recipe> recipe_member(const json& object) {
    const auto found = object.find("recipe");
    if (found == object.end())
        return fail("missing field \"recipe\"");
    return with_context(Recipe::from_json(*found), "invalid \"recipe\"");
}

using Decoder = Outcome<Action> (*)(const json&);

// Decoders in the order of `op_names`.
constexpr std::array<Decoder, std::variant_size_v<Action>> decoders{
    [](const json&) -> Outcome<Action> { return ops::Host{}; },
    [](const json&) -> Outcome<Action> { return ops::Catalog{}; },
    [](const json&) -> Outcome<Action> { return ops::Library{}; },
    [](const json&) -> Outcome<Action> { return ops::Recipes{}; },
    [](const json& o) -> Outcome<Action> {
        return ops::Game{KIVO_TRY(d::required_string(o, "project")),
                         KIVO_TRY(d::required_string(o, "version"))};
    },
    [](const json& o) -> Outcome<Action> {
        return ops::History{KIVO_TRY(d::required_string(o, "project"))};
    },
    [](const json& o) -> Outcome<Action> {
        return ops::Install{KIVO_TRY(d::required_string(o, "project")),
                            KIVO_TRY(d::required_string(o, "version")),
                            KIVO_TRY(d::required_bool(o, "pin"))};
    },
    [](const json& o) -> Outcome<Action> {
        return ops::PlayLocal{KIVO_TRY(d::required_string(o, "project")),
                              KIVO_TRY(d::optional_string(o, "version"))};
    },
    [](const json& o) -> Outcome<Action> {
        return ops::PlayWeb{KIVO_TRY(d::required_string(o, "project")),
                            KIVO_TRY(d::required_string(o, "version"))};
    },
    [](const json& o) -> Outcome<Action> {
        return ops::Bookmark{KIVO_TRY(d::required_string(o, "project")),
                             KIVO_TRY(d::required_string(o, "version"))};
    },
    [](const json& o) -> Outcome<Action> {
        return ops::Uninstall{KIVO_TRY(d::required_string(o, "project")),
                              KIVO_TRY(d::optional_string(o, "version"))};
    },
    [](const json& o) -> Outcome<Action> {
        return ops::Pin{KIVO_TRY(d::required_string(o, "project")),
                        KIVO_TRY(d::required_bool(o, "pin"))};
    },
    [](const json& o) -> Outcome<Action> { return ops::Save{KIVO_TRY(recipe_member(o))}; },
    [](const json& o) -> Outcome<Action> { return ops::Build{KIVO_TRY(recipe_member(o))}; },
    [](const json&) -> Outcome<Action> { return ops::Cancel{}; },
    [](const json& o) -> Outcome<Action> { return ops::Validate{KIVO_TRY(recipe_member(o))}; },
    [](const json& o) -> Outcome<Action> { return ops::Publish{KIVO_TRY(recipe_member(o))}; },
    [](const json& o) -> Outcome<Action> {
        return ops::Analytics{KIVO_TRY(d::required_string(o, "project"))};
    },
    [](const json& o) -> Outcome<Action> {
        return ops::Rollout{
            KIVO_TRY(d::required_string(o, "project")), KIVO_TRY(d::required_string(o, "action")),
            KIVO_TRY(d::optional_string(o, "version")), KIVO_TRY(d::optional_u8(o, "percent"))};
    },
    [](const json& o) -> Outcome<Action> {
        return ops::Select{KIVO_TRY(d::required_string(o, "project")),
                           KIVO_TRY(d::required_string(o, "version")),
                           KIVO_TRY(d::optional_string(o, "previous"))};
    },
    [](const json& o) -> Outcome<Action> {
        return ops::Account{KIVO_TRY(d::required_string(o, "namespace")),
                            KIVO_TRY(d::required_string(o, "action")),
                            KIVO_TRY(d::required_string(o, "secret"))};
    },
    [](const json& o) -> Outcome<Action> {
        return ops::CopyLink{KIVO_TRY(d::required_string(o, "project")),
                             KIVO_TRY(d::required_string(o, "version"))};
    },
    [](const json&) -> Outcome<Action> { return ops::PickDirectory{}; },
};

Outcome<Action> decode_members(const json& value) {
    KIVO_TRY(d::expect_object(value, "an action object"));
    const std::string op = KIVO_TRY(d::required_string(value, "op"));
    for (std::size_t i = 0; i < op_names.size(); ++i)
        if (op == op_names[i])
            return decoders[i](value);
    std::string expected;
    for (std::string_view name : op_names)
        expected += (expected.empty() ? "" : ", ") + std::string(name);
    return fail("unknown op \"" + op + "\", expected one of " + expected);
}

constexpr const char* argument_error = "invalid argument \"action\" for command \"dispatch\"";

}  // namespace

std::string_view op_name(const Action& action) noexcept {
    return op_names[action.index()];
}

bool takes_library_lock(const Action& action) noexcept {
    return std::holds_alternative<ops::Install>(action) ||
           std::holds_alternative<ops::PlayLocal>(action) ||
           std::holds_alternative<ops::Bookmark>(action) ||
           std::holds_alternative<ops::Uninstall>(action) ||
           std::holds_alternative<ops::Pin>(action);
}

Outcome<Action> decode_action(const json& value) {
    return with_context(decode_members(value), argument_error);
}

Outcome<Action> decode_action_text(std::string_view text) {
    auto value = parse_json(text);
    if (!value)
        return std::unexpected(Failure(value.error()).context(argument_error));
    return decode_action(*value);
}

}  // namespace kivo::app
