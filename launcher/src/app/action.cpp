/*
 * Turns one JSON action object into a typed `Action`, picking the decoder by the object's "op"
 * text. The tables of names and decoders are built at compile time from the alternatives of the
 * `Action` variant, so an operation added there joins both without a hand-kept list. Control runs
 * from the text or value entry point to the op lookup, then to that operation's `decode`, which
 * reads its members in turn and stops at the first failure. Whatever fails on the way leaves with
 * the same context naming the dispatch argument.
 */
#include "kivo_app/app/action.hpp"

#include "kivo/json.hpp"
#include "kivo_app/app/decode.hpp"

#include <array>
#include <concepts>
#include <type_traits>
#include <utility>

namespace kivo::app {

namespace {

using nlohmann::json;
namespace d = decode;

// Shared by the four operations that carry a recipe. Only an absent member is reported as missing;
// a null one counts as present and is left to `Recipe::from_json` to judge.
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
    // Static members such as `name` do not make a type non-empty, so only data members count here.
    // Giving an operation its first data member therefore stops the build until it has a `decode`.
    // Members sent along with an empty operation are ignored.
    if constexpr (std::is_empty_v<Op>)
        return Op{};
    else
        return Action(KIVO_TRY(Op::decode(object)));
}

// `std::type_identity` passes the variant as a type alone, so its alternatives can be deduced
// without constructing an `Action`. The names come out in the order of the alternatives.
template <typename... Op>
consteval auto names_of(std::type_identity<std::variant<Op...>>) {
    return std::array<std::string_view, sizeof...(Op)>{Op::name...};
}

// Must expand the alternatives in the same order as `names_of`, because an index found in one
// array is used in the other.
template <typename... Op>
consteval auto decoders_of(std::type_identity<std::variant<Op...>>) {
    return std::array<Decoder, sizeof...(Op)>{&decode_as<Op>...};
}

constexpr auto op_names = names_of(std::type_identity<Action>{});
constexpr auto decoders = decoders_of(std::type_identity<Action>{});

// `decode_members` takes the first match, so if alternatives 2 and 5 shared a name, the fifth
// could never be decoded. Each pair is compared once, with j starting after i.
consteval bool names_unique() {
    for (std::size_t i = 0; i < op_names.size(); ++i)
        for (std::size_t j = i + 1; j < op_names.size(); ++j)
            if (op_names[i] == op_names[j])
                return false;
    return true;
}
static_assert(names_unique(), "two operations share an \"op\" name");

// The queue shows an entry by its project and version, and its entry ends when the lock is
// taken: only an operation that takes the lock, and names both, may join it.
template <typename Op>
concept Queueable = Op::locks_library && requires(const Op& op) {
    { op.project } -> std::convertible_to<std::string_view>;
    { op.version } -> std::convertible_to<std::string_view>;
};
// An operation outside the queue passes whatever its members are. One that joins it needs a
// version that converts to a string view: a `std::optional<std::string>` does not, so such an
// operation would stop the build.
template <typename... Op>
consteval bool queue_members_fit(std::type_identity<std::variant<Op...>>) {
    return ((!Op::joins_install_queue || Queueable<Op>)&&...);
}
static_assert(queue_members_fit(std::type_identity<Action>{}),
              "an operation in the install queue must lock the library and name a version");

// The object check comes first because the member reads that follow need an object. The op must
// match a name exactly, and case counts.
Outcome<Action> decode_members(const json& value) {
    KIVO_TRY(d::expect_object(value, "an action object"));
    const std::string op = KIVO_TRY(d::required_string(value, "op"));
    for (std::size_t i = 0; i < op_names.size(); ++i)
        if (op == op_names[i])
            return decoders[i](value);
    // Only reached when no name matched. The separator goes before every name but the first: names
    // "a" and "b" give "a, b".
    std::string expected;
    for (std::string_view name : op_names)
        expected += (expected.empty() ? "" : ", ") + std::string(name);
    return fail("unknown op \"" + op + "\", expected one of " + expected);
}

constexpr const char* argument_error = "invalid argument \"action\" for command \"dispatch\"";

}  // namespace

namespace ops {

// Members are decoded into locals first: GCC does not destroy the members an aggregate has
// already built when a KIVO_TRY inside its braces returns early.

Outcome<Game> Game::decode(const json& o) {
    auto read_project = KIVO_TRY(d::required_string(o, "project"));
    auto read_version = KIVO_TRY(d::required_string(o, "version"));
    return Game{std::move(read_project), std::move(read_version)};
}

Outcome<Sizes> Sizes::decode(const json& o) {
    auto read_project = KIVO_TRY(d::required_string(o, "project"));
    auto read_version = KIVO_TRY(d::required_string(o, "version"));
    return Sizes{std::move(read_project), std::move(read_version)};
}

Outcome<History> History::decode(const json& o) {
    return History{KIVO_TRY(d::required_string(o, "project"))};
}

// "pin" has no default here: a request without it fails instead of installing with a choice the
// caller never made.
Outcome<Install> Install::decode(const json& o) {
    auto read_project = KIVO_TRY(d::required_string(o, "project"));
    auto read_version = KIVO_TRY(d::required_string(o, "version"));
    auto read_pin = KIVO_TRY(d::required_bool(o, "pin"));
    return Install{std::move(read_project), std::move(read_version), std::move(read_pin)};
}

Outcome<PlayLocal> PlayLocal::decode(const json& o) {
    auto read_project = KIVO_TRY(d::required_string(o, "project"));
    auto read_version = KIVO_TRY(d::optional_string(o, "version"));
    return PlayLocal{std::move(read_project), std::move(read_version)};
}

Outcome<PlayWeb> PlayWeb::decode(const json& o) {
    auto read_project = KIVO_TRY(d::required_string(o, "project"));
    auto read_version = KIVO_TRY(d::required_string(o, "version"));
    return PlayWeb{std::move(read_project), std::move(read_version)};
}

Outcome<Bookmark> Bookmark::decode(const json& o) {
    auto read_project = KIVO_TRY(d::required_string(o, "project"));
    auto read_version = KIVO_TRY(d::required_string(o, "version"));
    return Bookmark{std::move(read_project), std::move(read_version)};
}

Outcome<Uninstall> Uninstall::decode(const json& o) {
    auto read_project = KIVO_TRY(d::required_string(o, "project"));
    auto read_version = KIVO_TRY(d::optional_string(o, "version"));
    // Absent and null both leave this false, so saves are marked for deletion only by an explicit
    // true. Any other value goes through `required_bool`, so that a mistyped one is an error and
    // not a silent false.
    bool delete_saves = false;
    if (const auto found = o.find("delete_saves"); found != o.end() && !found->is_null())
        delete_saves = KIVO_TRY(d::required_bool(o, "delete_saves"));
    return Uninstall{std::move(read_project), std::move(read_version), delete_saves};
}

Outcome<Pin> Pin::decode(const json& o) {
    auto read_project = KIVO_TRY(d::required_string(o, "project"));
    auto read_pin = KIVO_TRY(d::required_bool(o, "pin"));
    return Pin{std::move(read_project), std::move(read_pin)};
}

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

// The action's name and the percent are not compared with any accepted set here; whatever runs the
// operation has to judge them together.
Outcome<Rollout> Rollout::decode(const json& o) {
    auto read_project = KIVO_TRY(d::required_string(o, "project"));
    auto read_action = KIVO_TRY(d::required_string(o, "action"));
    auto read_version = KIVO_TRY(d::optional_string(o, "version"));
    auto read_percent = KIVO_TRY(d::optional_u8(o, "percent"));
    return Rollout{std::move(read_project), std::move(read_action), std::move(read_version),
                   std::move(read_percent)};
}

Outcome<Select> Select::decode(const json& o) {
    auto read_project = KIVO_TRY(d::required_string(o, "project"));
    auto read_version = KIVO_TRY(d::required_string(o, "version"));
    auto read_previous = KIVO_TRY(d::optional_string(o, "previous"));
    return Select{std::move(read_project), std::move(read_version), std::move(read_previous)};
}

Outcome<Account> Account::decode(const json& o) {
    auto read_namespace = KIVO_TRY(d::required_string(o, "namespace"));
    auto read_action = KIVO_TRY(d::required_string(o, "action"));
    auto read_secret = KIVO_TRY(d::required_string(o, "secret"));
    return Account{std::move(read_namespace), std::move(read_action), std::move(read_secret)};
}

Outcome<CopyLink> CopyLink::decode(const json& o) {
    auto read_project = KIVO_TRY(d::required_string(o, "project"));
    auto read_version = KIVO_TRY(d::required_string(o, "version"));
    return CopyLink{std::move(read_project), std::move(read_version)};
}

Outcome<Repair> Repair::decode(const json& o) {
    auto read_project = KIVO_TRY(d::required_string(o, "project"));
    auto read_version = KIVO_TRY(d::required_string(o, "version"));
    return Repair{std::move(read_project), std::move(read_version)};
}

Outcome<GameLog> GameLog::decode(const json& o) {
    return GameLog{KIVO_TRY(d::required_string(o, "project"))};
}

Outcome<CancelInstall> CancelInstall::decode(const json& o) {
    auto project = KIVO_TRY(d::required_string(o, "project"));
    return CancelInstall{std::move(project), KIVO_TRY(d::optional_string(o, "version"))};
}

// Keeps the whole object, "op" included, because `change_settings` must tell an absent member from
// a null one: without "download_limit" the limit stays, with null it is removed. Bad values
// surface there and not while decoding.
Outcome<SetSettings> SetSettings::decode(const json& o) {
    return SetSettings{o};
}

Outcome<Updates> Updates::decode(const json& o) {
    // Without "check" the operation keeps its default member value. A null is present, so it goes
    // to `required_bool`, unlike "delete_saves" of `Uninstall`, where null counts as absent.
    if (!o.contains("check"))
        return Updates{};
    return Updates{KIVO_TRY(d::required_bool(o, "check"))};
}

// The object travels along with the project because the presence of members decides what happens:
// {"project": "a/b"} only reads the settings, while adding "network": false changes and stores
// them.
Outcome<GameSettings> GameSettings::decode(const json& o) {
    auto project = KIVO_TRY(d::required_string(o, "project"));
    return GameSettings{std::move(project), o};
}

Outcome<BuildLog> BuildLog::decode(const json& o) {
    // The project may be left out here and then becomes an empty text, so code using this
    // operation must handle that case.
    auto project = KIVO_TRY(d::string_or_empty(o, "project"));
    const bool open = o.contains("open") ? KIVO_TRY(d::required_bool(o, "open")) : false;
    return BuildLog{std::move(project), open};
}

Outcome<DesktopEntry> DesktopEntry::decode(const json& o) {
    auto project = KIVO_TRY(d::required_string(o, "project"));
    return DesktopEntry{std::move(project), o};
}

}  // namespace ops

// `std::decay_t` strips the const reference so that the static `name` can be reached through the
// type. `std::visit` throws on a variant left valueless by an exception, which would end the
// process here because of `noexcept`.
std::string_view op_name(const Action& action) noexcept {
    return std::visit([](const auto& op) { return std::decay_t<decltype(op)>::name; }, action);
}

Outcome<Action> decode_action(const json& value) {
    return with_context(decode_members(value), argument_error);
}

// A parse error gets the context here, since it never reaches `decode_action`. The result of
// `decode_action` already carries it and is returned as it is; wrapping it again would repeat the
// text.
Outcome<Action> decode_action_text(std::string_view text) {
    auto value = parse_json(text);
    if (!value)
        return std::unexpected(Failure(value.error()).context(argument_error));
    return decode_action(*value);
}

}  // namespace kivo::app
