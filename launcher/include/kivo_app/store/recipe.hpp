#pragma once

#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace kivo::app {

class RecordStore;

/// A developer's description of one project: how to build it and what to publish.
struct Recipe {
    std::string project;
    std::string directory;
    std::string executable;
    std::vector<std::string> args;
    std::string version;
    std::string web;
    std::map<std::string, std::string> archives;
    std::vector<std::string> required;
    std::string title;
    std::string description;
    std::string controls;
    std::string cover;

    /// Reads a recipe; missing fields take their defaults, unknown ones are dropped, and a
    /// field of the wrong JSON type fails with the decoder's message.
    [[nodiscard]] static Outcome<Recipe> from_json(const nlohmann::json& value);

    /// The stored form: all twelve fields in byte order of their names. Fails with
    /// "path contains invalid UTF-8 characters" when `directory` is not valid UTF-8.
    [[nodiscard]] Outcome<nlohmann::json> to_json() const;

    bool operator==(const Recipe&) const = default;
};

/// The `recipes` action: every stored recipe, ordered by project.
[[nodiscard]] Outcome<nlohmann::json> list_recipes(RecordStore& store);

/// The `save` action: checks the project reference, then stores the recipe under it.
[[nodiscard]] Outcome<void> save_recipe(RecordStore& store, const Recipe& recipe);

}  // namespace kivo::app
