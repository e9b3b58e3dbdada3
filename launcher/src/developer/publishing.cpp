/*
 * Turns a recipe into publishing options, then either validates them against a registry or uploads
 * the release. Both routes build the options through `recipe_options`, so they share the same
 * checks of release name, directory, web folder and metadata. They differ in when archives are
 * checked: validation does it while building the options, publishing defers it to the read that
 * plans the release.
 */
#include "kivo_app/developer/publishing.hpp"

#include "kivo/checks.hpp"
#include "kivo_client/publication.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>

namespace kivo::app {

namespace {

namespace fs = std::filesystem;

// Where the web build is, when the recipe names one: checked and collected.
Outcome<std::optional<fs::path>> web_folder(const Recipe& recipe, const fs::path& directory) {
    if (recipe.web.empty()) {
        if (recipe.archives.empty())
            return fail("Choose a web folder or native archive", FailureKind::invalid_input);
        // Without a folder there is nothing to look the required files up in, so a recipe with an
        // archive and one required file still fails here.
        if (!recipe.required.empty())
            return fail("Required web files need a web build folder", FailureKind::invalid_input);
        return std::nullopt;
    }
    // An absolute web folder stands on its own.
    const fs::path folder = directory / recipe.web;
    // Runs even when no file is required, so a folder that cannot be collected stops the recipe
    // here.
    const auto files = KIVO_TRY(publish::web_files(folder));
    for (const auto& required : recipe.required)
        if (!files.contains(required))
            return fail("Missing required web asset: " + required, FailureKind::invalid_input);
    return folder;
}

// Turns a field left empty into an absent one, so the options never carry an empty text.
std::optional<std::string> present(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    return text;
}

}  // namespace

namespace {

// The publication a recipe names. Each archive is checked here when `planned` is absent, else
// named in it, to be checked in the read that plans it.
Outcome<publish::Publish> recipe_options(const Recipe& recipe,
                                         std::map<std::string, publish::PackageCheck>* planned) {
    KIVO_TRY(publish::check_release(recipe.project, recipe.version));
    const fs::path directory = recipe.directory;
    if (!existing_absolute_directory(directory))
        return fail("Choose an existing project directory", FailureKind::invalid_input);
    const auto web = KIVO_TRY(web_folder(recipe, directory));

    publish::Publish options;
    for (const auto& [key, written] : recipe.archives) {
        // An absolute archive path replaces the directory; a relative `out/game.zip` under `/work`
        // becomes `/work/out/game.zip`.
        const fs::path path = directory / written;
        options.native_target.emplace_back(key, path);
        if (planned) {
            // Filed under the same key as the `native_target` entry; `options.checked` stays empty
            // on this route.
            planned->emplace(
                key, publish::PackageCheck{key, written, publish::SizeOnDisk::measured_first});
            continue;
        }
        auto checked =
            publish::check_package(key, path, written, publish::SizeOnDisk::measured_first);
        // The first archive that fails ends the recipe; its error and context are kept, but the
        // kind becomes invalid input.
        if (!checked)
            return std::unexpected(in_context(checked.error().error, checked.error().context,
                                              FailureKind::invalid_input));
        options.checked.emplace(key, std::move(*checked));
    }
    options.project = recipe.project;
    options.version = recipe.version;
    options.web_dir = web;
    // The launcher publishes previews; making a release stable is a separate step.
    options.no_promote = true;
    options.title = present(recipe.title);
    options.description = present(recipe.description);
    options.controls = present(recipe.controls);
    options.cover = present(recipe.cover);
    // Called only for its failure, so it has to follow the assignments above.
    KIVO_TRY(options.metadata());
    return options;
}

}  // namespace

Outcome<publish::Publish> prepare_publish(const Recipe& recipe) {
    return recipe_options(recipe, nullptr);
}

Outcome<nlohmann::json> validate_recipe(const Recipe& recipe,
                                        const client::RegistryClient& registry) {
    const auto options = KIVO_TRY(prepare_publish(recipe));
    KIVO_TRY(client::check_publication(registry, options, std::nullopt));
    return "Build outputs validated";
}

Outcome<nlohmann::json> publish_recipe(const Recipe& recipe, const client::RegistryClient& registry,
                                       key_store::KeyStore& keys, EventSink& events) {
    std::map<std::string, publish::PackageCheck> checks;
    // Fills `checks` as well, so it must run before the plan is made.
    const auto options = KIVO_TRY(recipe_options(recipe, &checks));
    // One read of each archive: checked, hashed and kept until it is sent.
    auto plan = publish::plan_release(options, checks);
    if (!plan)
        return std::unexpected(
            in_context(plan.error().error, plan.error().context, FailureKind::invalid_input));
    // Loaded after planning, so a bad archive fails before the key store is asked.
    const auto key = KIVO_TRY(
        key_store::load_publisher_key(keys, registry.base_url(), namespace_of(options.project)));
    KIVO_TRY(client::publish_plan(registry, *plan, key, [&events](std::uint64_t uploaded) {
        events.emit("upload", uploaded);
    }));
    // Read back after the upload: a failure here does not mean that nothing was published.
    return registry.release(options.project, options.version);
}

}  // namespace kivo::app
