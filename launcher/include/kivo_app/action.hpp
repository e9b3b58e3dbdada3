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

// One struct per operation the page can ask for; members as the page sends them. Equality
// lets a decoded action be compared whole.
namespace ops {
struct Host {
    bool operator==(const Host&) const = default;
};
struct Catalog {
    bool operator==(const Catalog&) const = default;
};
struct Library {
    bool operator==(const Library&) const = default;
};
struct Recipes {
    bool operator==(const Recipes&) const = default;
};
struct Game {
    std::string project, version;
    bool operator==(const Game&) const = default;
};
struct History {
    std::string project;
    bool operator==(const History&) const = default;
};
struct Install {
    std::string project, version;
    bool pin = false;
    bool operator==(const Install&) const = default;
};
struct PlayLocal {
    std::string project;
    std::optional<std::string> version;
    bool operator==(const PlayLocal&) const = default;
};
struct PlayWeb {
    std::string project, version;
    bool operator==(const PlayWeb&) const = default;
};
struct Bookmark {
    std::string project, version;
    bool operator==(const Bookmark&) const = default;
};
struct Uninstall {
    std::string project;
    std::optional<std::string> version;
    bool operator==(const Uninstall&) const = default;
};
struct Pin {
    std::string project;
    bool pin = false;
    bool operator==(const Pin&) const = default;
};
struct Save {
    Recipe recipe;
    bool operator==(const Save&) const = default;
};
struct Build {
    Recipe recipe;
    bool operator==(const Build&) const = default;
};
struct Cancel {
    bool operator==(const Cancel&) const = default;
};
struct Validate {
    Recipe recipe;
    bool operator==(const Validate&) const = default;
};
struct Publish {
    Recipe recipe;
    bool operator==(const Publish&) const = default;
};
struct Analytics {
    std::string project;
    bool operator==(const Analytics&) const = default;
};
struct Rollout {
    std::string project, action;
    std::optional<std::string> version;
    std::optional<std::uint8_t> percent;
    bool operator==(const Rollout&) const = default;
};
struct Select {
    std::string project, version;
    std::optional<std::string> previous;
    bool operator==(const Select&) const = default;
};
struct Account {
    std::string namespace_, action, secret;
    bool operator==(const Account&) const = default;
};
struct CopyLink {
    std::string project, version;
    bool operator==(const CopyLink&) const = default;
};
struct PickDirectory {
    bool operator==(const PickDirectory&) const = default;
};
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
