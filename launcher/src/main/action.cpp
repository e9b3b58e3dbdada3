/*
 * Turns a JSON action into a typed Action and answers questions about one. Text is parsed, its
 * "op" member is looked up in a name table, and the decoder at the same index builds the
 * operation. Both tables are generated at compile time from the alternatives of Action, so a new
 * alternative joins them by itself, provided it has a name, a locks_library flag and, if it has
 * members, a decode function.
 */
#include "kivo_app/action.hpp"

#include "kivo/json.hpp"
#include "kivo_app/decode.hpp"

#include <array>
#include <type_traits>

namespace kivo::app {

namespace {

using nlohmann::json;
namespace d = decode;

// A missing recipe and a malformed one give different messages; the second keeps the cause found
// by Recipe::from_json.
Outcome<Recipe> recipe_member(const json& object) {
    const auto found = object.find("recipe");
    if (found == object.end())
        return fail("missing field \"recipe\"");
    return with_context(Recipe::from_json(*found), "invalid \"recipe\"");
}

using Decoder = Outcome<Action> (*)(const json&);

// An operation without members needs no decoder of its own.
template <typename Op>
Outcome<Action> decode_as(const json& object) {
    // The untaken branch is discarded at compile time, so an operation without data members need
    // not declare decode. Once it gains a member, it must.
    if constexpr (std::is_empty_v<Op>)
        return Op{};
    else
        return Action(KIVO_TRY(Op::decode(object)));
}

// type_identity carries the variant as a type only, which lets Op be deduced without constructing
// an Action.
template <typename... Op>
consteval auto names_of(std::type_identity<std::variant<Op...>>) {
    return std::array<std::string_view, sizeof...(Op)>{Op::name...};
}

// Expands the same pack in the same order as names_of. For a variant of A and B, index 1 is B's
// name in one table and B's decoder in the other; decode_members relies on this.
template <typename... Op>
consteval auto decoders_of(std::type_identity<std::variant<Op...>>) {
    return std::array<Decoder, sizeof...(Op)>{&decode_as<Op>...};
}

constexpr auto op_names = names_of(std::type_identity<Action>{});
constexpr auto decoders = decoders_of(std::type_identity<Action>{});

// The lookup stops at the first match, so with a repeated name the later operation could never be
// reached. Comparing each pair here turns that into a build error.
consteval bool names_unique() {
    for (std::size_t i = 0; i < op_names.size(); ++i)
        for (std::size_t j = i + 1; j < op_names.size(); ++j)
            if (op_names[i] == op_names[j])
                return false;
    return true;
}
static_assert(names_unique(), "two operations share an \"op\" name");

Outcome<Action> decode_members(const json& value) {
    KIVO_TRY(d::expect_object(value, "an action object"));
    const std::string op = KIVO_TRY(d::required_string(value, "op"));
    for (std::size_t i = 0; i < op_names.size(); ++i)
        if (op == op_names[i])
            return decoders[i](value);
    std::string expected;
    // The separator is added only once something is in the list, so names a and b give "a, b".
    for (std::string_view name : op_names)
        expected += (expected.empty() ? "" : ", ") + std::string(name);
    return fail("unknown op \"" + op + "\", expected one of " + expected);
}

// Shared by both public decoders, so a syntax error and a bad member reach the caller under the
// same context.
constexpr const char* argument_error = "invalid argument \"action\" for command \"dispatch\"";

}  // namespace

namespace ops {

// Values fill the members by position, so their order here must follow the declaration. Braces
// evaluate left to right: if both are missing, "project" is the one reported.
Outcome<Game> Game::decode(const json& o) {
    return Game{KIVO_TRY(d::required_string(o, "project")),
                KIVO_TRY(d::required_string(o, "version"))};
}

Outcome<History> History::decode(const json& o) {
    return History{KIVO_TRY(d::required_string(o, "project"))};
}

Outcome<Install> Install::decode(const json& o) {
    return Install{KIVO_TRY(d::required_string(o, "project")),
                   KIVO_TRY(d::required_string(o, "version")),
                   KIVO_TRY(d::required_bool(o, "pin"))};
}

// The version may be left out here, whereas PlayWeb insists on one.
Outcome<PlayLocal> PlayLocal::decode(const json& o) {
    return PlayLocal{KIVO_TRY(d::required_string(o, "project")),
                     KIVO_TRY(d::optional_string(o, "version"))};
}

Outcome<PlayWeb> PlayWeb::decode(const json& o) {
    return PlayWeb{KIVO_TRY(d::required_string(o, "project")),
                   KIVO_TRY(d::required_string(o, "version"))};
}

Outcome<Bookmark> Bookmark::decode(const json& o) {
    return Bookmark{KIVO_TRY(d::required_string(o, "project")),
                    KIVO_TRY(d::required_string(o, "version"))};
}

Outcome<Uninstall> Uninstall::decode(const json& o) {
    return Uninstall{KIVO_TRY(d::required_string(o, "project")),
                     KIVO_TRY(d::optional_string(o, "version"))};
}

Outcome<Pin> Pin::decode(const json& o) {
    return Pin{KIVO_TRY(d::required_string(o, "project")), KIVO_TRY(d::required_bool(o, "pin"))};
}

// Save, Build, Validate and Publish read the same "recipe" member; only the op name tells them
// apart.
Outcome<Save> Save::decode(const json& o) {
    return Save{KIVO_TRY(recipe_member(o))};
}

Outcome<Build> Build::decode(const json& o) {
    return Build{KIVO_TRY(recipe_member(o))};
}

Outcome<Validate> Validate::decode(const json& o) {
    return Validate{KIVO_TRY(recipe_member(o))};
}

Outcome<Publish> Publish::decode(const json& o) {
    return Publish{KIVO_TRY(recipe_member(o))};
}

Outcome<Analytics> Analytics::decode(const json& o) {
    return Analytics{KIVO_TRY(d::required_string(o, "project"))};
}

// Here "action" is a plain string inside the operation, separate from "op". Its value is not
// compared with anything at this point, nor is it decided which actions need a version or a
// percent.
Outcome<Rollout> Rollout::decode(const json& o) {
    return Rollout{
        KIVO_TRY(d::required_string(o, "project")), KIVO_TRY(d::required_string(o, "action")),
        KIVO_TRY(d::optional_string(o, "version")), KIVO_TRY(d::optional_u8(o, "percent"))};
}

Outcome<Select> Select::decode(const json& o) {
    return Select{KIVO_TRY(d::required_string(o, "project")),
                  KIVO_TRY(d::required_string(o, "version")),
                  KIVO_TRY(d::optional_string(o, "previous"))};
}

// The secret travels inside the JSON, so keep the action's text out of logs and messages.
Outcome<Account> Account::decode(const json& o) {
    return Account{KIVO_TRY(d::required_string(o, "namespace")),
                   KIVO_TRY(d::required_string(o, "action")),
                   KIVO_TRY(d::required_string(o, "secret"))};
}

Outcome<CopyLink> CopyLink::decode(const json& o) {
    return CopyLink{KIVO_TRY(d::required_string(o, "project")),
                    KIVO_TRY(d::required_string(o, "version"))};
}

}  // namespace ops

std::string_view op_name(const Action& action) noexcept {
    return std::visit([](const auto& op) { return std::decay_t<decltype(op)>::name; }, action);
}

// The answer is a constant of the operation's type; member values such as a version or a recipe
// cannot change it.
bool takes_library_lock(const Action& action) noexcept {
    return std::visit([](const auto& op) { return std::decay_t<decltype(op)>::locks_library; },
                      action);
}

Outcome<Action> decode_action(const json& value) {
    return with_context(decode_members(value), argument_error);
}

// A parse failure gets its context here because it never reaches decode_action, which adds the
// context for everything after parsing. Each failure thus carries it once.
Outcome<Action> decode_action_text(std::string_view text) {
    auto value = parse_json(text);
    if (!value)
        return std::unexpected(Failure(value.error()).context(argument_error));
    return decode_action(*value);
}

}  // namespace kivo::app
