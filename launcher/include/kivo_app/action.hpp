#pragma once

#include "kivo_app/failure.hpp"
#include "kivo_app/recipe.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kivo::app {

// One struct per operation the page can ask for; members as the page sends them.
namespace ops {
struct Host {};
struct Catalog {};
struct Library {};
struct Recipes {};
struct Game {
    std::string project, version;
};
struct History {
    std::string project;
};
struct Install {
    std::string project, version;
    bool pin = false;
};
struct PlayLocal {
    std::string project;
    std::optional<std::string> version;
};
struct PlayWeb {
    std::string project, version;
};
struct Bookmark {
    std::string project, version;
};
struct Uninstall {
    std::string project;
    std::optional<std::string> version;
};
struct Pin {
    std::string project;
    bool pin = false;
};
struct Save {
    Recipe recipe;
};
struct Build {
    Recipe recipe;
};
struct Cancel {};
struct Validate {
    Recipe recipe;
};
struct Publish {
    Recipe recipe;
};
struct Analytics {
    std::string project;
};
struct Rollout {
    std::string project, action;
    std::optional<std::string> version;
    std::optional<std::uint8_t> percent;
};
struct Select {
    std::string project, version;
    std::optional<std::string> previous;
};
struct Account {
    std::string namespace_, action, secret;
};
struct CopyLink {
    std::string project, version;
};
struct PickDirectory {};
}  // namespace ops

/// A decoded request of the page, one variant per operation, in declaration order.
using Action = std::variant<ops::Host, ops::Catalog, ops::Library, ops::Recipes, ops::Game,
                            ops::History, ops::Install, ops::PlayLocal, ops::PlayWeb, ops::Bookmark,
                            ops::Uninstall, ops::Pin, ops::Save, ops::Build, ops::Cancel,
                            ops::Validate, ops::Publish, ops::Analytics, ops::Rollout, ops::Select,
                            ops::Account, ops::CopyLink, ops::PickDirectory>;

/// The "op" names, indexed like the variants of `Action`.
[[nodiscard]] std::string_view op_name(const Action& action) noexcept;

/// True for the operations that hold "library.lock" for their whole run.
[[nodiscard]] bool takes_library_lock(const Action& action) noexcept;

/// Decodes an action object. The failure reads as the bridge's argument error: it names
/// the argument "action" and the command "dispatch", then the decoder's message (an
/// unknown "op" lists every operation in declaration order).
[[nodiscard]] Outcome<Action> decode_action(const nlohmann::json& value);

/// Parses and decodes the action's JSON text (invalid JSON fails the same way).
[[nodiscard]] Outcome<Action> decode_action_text(std::string_view text);

}  // namespace kivo::app
