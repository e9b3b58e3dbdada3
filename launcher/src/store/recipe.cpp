/*
 * Converts recipes between JSON and their struct form and keeps each in the record store under its
 * project, so saving a project again replaces its recipe. Decoding goes member by member and stops
 * at the first failure. Listing hands back the stored JSON as it is, without a pass through the
 * struct.
 */
#include "kivo_app/store/recipe.hpp"

#include "kivo/channel.hpp"
#include "kivo/checks.hpp"
#include "kivo_app/app/decode.hpp"
#include "kivo_app/app/not_utf8.hpp"
#include "kivo_app/store/record_store.hpp"

namespace kivo::app {

Outcome<Recipe> Recipe::from_json(const nlohmann::json& value) {
    KIVO_TRY(decode::expect_object(value, "a recipe object"));
    Recipe recipe;
    recipe.project = KIVO_TRY(decode::string_or_empty(value, "project"));
    recipe.directory = KIVO_TRY(decode::string_or_empty(value, "directory"));
    recipe.executable = KIVO_TRY(decode::string_or_empty(value, "executable"));
    recipe.args = KIVO_TRY(decode::string_list(value, "args"));
    recipe.version = KIVO_TRY(decode::string_or_empty(value, "version"));
    recipe.web = KIVO_TRY(decode::string_or_empty(value, "web"));
    recipe.archives = KIVO_TRY(decode::string_map(value, "archives"));
    recipe.required = KIVO_TRY(decode::string_list(value, "required"));
    recipe.title = KIVO_TRY(decode::string_or_empty(value, "title"));
    recipe.description = KIVO_TRY(decode::string_or_empty(value, "description"));
    recipe.controls = KIVO_TRY(decode::string_or_empty(value, "controls"));
    recipe.cover = KIVO_TRY(decode::string_or_empty(value, "cover"));
    return recipe;
}

Outcome<nlohmann::json> Recipe::to_json() const {
    // JSON text must be UTF-8, while a POSIX path may hold any bytes, so a directory that does not
    // fit fails here with its own message.
    if (!utf8_ok(directory))
        return fail(std::string(not_utf8));
    // nlohmann::json keeps members in byte order of their names, the stored order.
    return nlohmann::json{
        {"archives", archives},       {"args", args},
        {"controls", controls},       {"cover", cover},
        {"description", description}, {"directory", directory},
        {"executable", executable},   {"project", project},
        {"required", required},       {"title", title},
        {"version", version},         {"web", web},
    };
}

// Gives a JSON array in the order of the projects, since the store sorts by key. One record that
// cannot be parsed fails the whole list.
Outcome<nlohmann::json> list_recipes(RecordStore& store) {
    return nlohmann::json(KIVO_TRY(store.list(recipe_kind)));
}

Outcome<void> save_recipe(RecordStore& store, const Recipe& recipe) {
    // The project becomes the record's key, so it is checked first. A failure here or in the
    // conversion leaves the stored recipe untouched.
    KIVO_TRY(check_reference(recipe.project, channel_name(Channel::stable)));
    const auto value = KIVO_TRY(recipe.to_json());
    return store.put(recipe_kind, recipe.project, value);
}

}  // namespace kivo::app
