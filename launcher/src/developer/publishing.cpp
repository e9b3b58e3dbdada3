#include "kivo_app/publishing.hpp"

#include "kivo/checks.hpp"
#include "kivo/launch.hpp"
#include "kivo/protocol_limits.hpp"
#include "kivo_app/reference.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace kivo::app {

namespace {

namespace fs = std::filesystem;

bool existing_directory(const fs::path& path) {
    struct stat info {};
    return path.is_absolute() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Where the web build is, when the recipe names one: checked and collected.
Outcome<std::optional<fs::path>> web_folder(const Recipe& recipe, const fs::path& directory) {
    if (recipe.web.empty()) {
        if (recipe.archives.empty())
            return fail("Choose a web folder or native archive", FailureKind::invalid_input);
        if (!recipe.required.empty())
            return fail("Required web files need a web build folder", FailureKind::invalid_input);
        return std::nullopt;
    }
    // An absolute web folder stands on its own.
    const fs::path folder = directory / recipe.web;
    const auto files = KIVO_TRY(publish::web_files(folder));
    for (const auto& required : recipe.required)
        if (!files.contains(required))
            return fail("Missing required web asset: " + required, FailureKind::invalid_input);
    return folder;
}

Outcome<void> check_archive(const std::string& key, const std::string& written,
                            const fs::path& path) {
    if (!limits::platform_key_ok(key))
        return fail("Unsupported platform " + key, FailureKind::invalid_input);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(Failure(Error::last_os_error()));
    if (static_cast<std::uint64_t>(info.st_size) > limits::package_bytes)
        return fail("Archive exceeds " + limits::in_mib(limits::package_bytes) + ": " + written,
                    FailureKind::too_large);
    // Read as an upload reads it: a named pipe or a device is refused, never waited on.
    const auto bytes = KIVO_TRY(publish::package_bytes(path));
    if (auto valid = launch::validate_archive(bytes, key); !valid)
        return std::unexpected(
            Failure(valid.error())
                .context("Invalid archive " + written, FailureKind::invalid_input));
    return {};
}

std::optional<std::string> present(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    return text;
}

}  // namespace

Outcome<publish::Publish> prepare_publish(const Recipe& recipe) {
    KIVO_TRY(check_reference(recipe.project, recipe.version));
    if (!version_ok(recipe.version))
        return fail("Enter a numeric version", FailureKind::invalid_input);
    const fs::path directory = recipe.directory;
    if (!existing_directory(directory))
        return fail("Choose an existing project directory", FailureKind::invalid_input);
    const auto web = KIVO_TRY(web_folder(recipe, directory));

    publish::Publish options;
    for (const auto& [key, written] : recipe.archives) {
        const fs::path path = directory / written;
        KIVO_TRY(check_archive(key, written, path));
        options.native_target.emplace_back(key, path);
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
    KIVO_TRY(options.metadata());
    return options;
}

Outcome<nlohmann::json> validate_recipe(const Recipe& recipe, const RegistryClient& registry) {
    const auto options = KIVO_TRY(prepare_publish(recipe));
    KIVO_TRY(publish::check_with_registry(
        options, registry.agent(), publish::upload_prefix(registry.base_url(), options.project),
        std::nullopt));
    return "Build outputs validated";
}

Outcome<nlohmann::json> publish_recipe(const Recipe& recipe, const RegistryClient& registry,
                                       key_store::KeyStore& keys, EventSink& events) {
    const auto options = KIVO_TRY(prepare_publish(recipe));
    const auto prefix = publish::upload_prefix(registry.base_url(), options.project);
    const auto key = KIVO_TRY(
        key_store::load_publisher_key(keys, registry.base_url(), namespace_of(options.project)));
    KIVO_TRY(publish::publish_release(
        options, registry.agent(), prefix, key,
        [&events](std::uint64_t uploaded) { events.emit("upload", uploaded); }));
    return registry.release(options.project, options.version);
}

}  // namespace kivo::app
