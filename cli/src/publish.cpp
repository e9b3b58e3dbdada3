/*
 * Turns the options of `publish` and `validate` into a checked upload plan, then either lists that
 * plan or sends it. Both commands go through check(), which parses the registry URL, converts the
 * raw option strings and plans the release, so that they refuse the same input in the same way.
 * Validation then asks the registry whether it would agree and prints the blobs, while publication
 * loads the key, uploads and reads the stored release back. Results go to stdout and progress to
 * stderr, which keeps stdout usable in a pipe.
 */
#include "commands.hpp"

#include "kivo/checks.hpp"
#include "kivo/json.hpp"
#include "kivo/key_store.hpp"
#include "kivo/protocol_limits.hpp"
#include "kivo_client/publication.hpp"
#include "kivo_client/registry.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

namespace kivo::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Everything `kivo publish` checks before the first request, and the plan of the uploads.
struct Checked {
    client::RegistryClient registry;
    publish::Plan plan;
};

// An option that was left out and one given as "" both arrive as an empty string, and both count
// as absent.
std::optional<fs::path> path_option(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    return fs::path(text);
}

// Fills the typed fields of arguments.options from the raw strings that the parser wrote. The list
// of native targets is rebuilt from nothing, so a second call on the same arguments does not
// append the targets twice.
Outcome<void> read_arguments(PublishArguments& arguments) {
    auto& options = arguments.options;
    options.file = path_option(arguments.file);
    options.web_dir = path_option(arguments.web_dir);
    options.signing_key = path_option(arguments.signing_key);
    options.delegation = path_option(arguments.delegation);
    options.native_target.clear();
    for (const auto& typed : arguments.native_targets) {
        // The split is at the first '=', so a path may contain more of them: "k=a=b" gives key "k"
        // and path "a=b". "k", "=a" and "k=" are refused.
        const auto equals = typed.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == typed.size())
            return fail("Expected --native-target KEY=PATH", FailureKind::invalid_input);
        options.native_target.emplace_back(typed.substr(0, equals), typed.substr(equals + 1));
    }
    KIVO_TRY(publish::check_release(options.project, options.version));
    return {};
}

// Each native package must install on its platform; the platform-free one on this
// launcher's own. Each is checked in the read that plans it, so that the publication sends
// the bytes checked or nothing.
Outcome<Checked> check(PublishArguments& arguments) {
    auto registry = KIVO_TRY(client::RegistryClient::from_base_url(arguments.registry));
    KIVO_TRY(read_arguments(arguments));
    auto& options = arguments.options;
    std::map<std::string, publish::PackageCheck> checks;
    // The --file package is entered as "default" but checked against the platform this binary was
    // built for; the platform packages below are entered and checked under their own key.
    if (options.file)
        checks.emplace("default",
                       publish::PackageCheck{std::string(target_key), options.file->string()});
    // Every platform key is looked at before any file is read.
    for (const auto& [key, path] : options.native_target) {
        KIVO_TRY(publish::check_platform(key));
        checks.emplace(key, publish::PackageCheck{key, path.string()});
    }
    // Emptied before planning, so that nothing left from an earlier plan can be taken for a result
    // of this one.
    options.checked.clear();
    auto plan = publish::plan_release(options, checks);
    // With a context the failure becomes invalid_input and the context leads the text; with an
    // empty context in_context keeps the error's own kind.
    if (!plan)
        return std::unexpected(
            in_context(plan.error().error, plan.error().context, FailureKind::invalid_input));
    return Checked{std::move(registry), std::move(*plan)};
}

// What each planned blob is, in the order they are sent.
std::vector<std::string> labels(const PublishArguments& arguments, const json& manifest) {
    // The names are matched to the plan's blobs by index, so the order here has to follow the
    // plan's: web files, the --file package, then the platform packages as typed. The manifest is
    // const, where operator[] needs the member to exist: "web" must be present, and so must the
    // native members for the options that were given.
    std::vector<std::string> names;
    if (manifest["web"].is_object() && manifest["web"].contains("files"))
        for (const auto& [path, blob] : manifest["web"]["files"].items())
            names.push_back("web " + path);
    auto package = [&](const std::string& name, const json& blob) {
        // Pieces without a digest get no name and do not advance the number. Three pieces of which
        // two have a digest give "native part 1", "native part 2" and then "native archive"; a
        // package without parts gives just "native package".
        int part = 0;
        for (const auto& piece : blob.value("parts", json::array()))
            if (piece.contains("digest"))
                names.push_back(name + " part " + std::to_string(++part));
        names.push_back(name + (blob.contains("parts") ? " archive" : " package"));
    };
    if (arguments.options.file)
        package("native", manifest["native"]);
    for (const auto& [key, path] : arguments.options.native_target)
        package(key, manifest["native_targets"][key]);
    return names;
}

std::string mebibytes(std::uint64_t bytes) {
    // The largest 64-bit count prints as 17592186044416.00 MiB, 21 characters, so the buffer has
    // room to spare. As an example, 1572864 bytes become "1.50 MiB".
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// Reports the bytes sent so far and their share of the publication: one line per blob
// into a log, one line rewritten in place on a terminal.
publish::UploadProgress progress_printer(std::uint64_t total) {
    // Looked up once and captured, so the whole upload is reported in one style.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return [total, terminal](std::uint64_t uploaded) {
        // A publication with nothing to send counts as complete, which also avoids dividing by
        // zero. The division rounds down: 2 of 3 bytes show as 66%, and 100% appears only once the
        // total is reached.
        const auto percent = total == 0 ? 100 : uploaded * 100 / total;
        std::cerr << (terminal ? "\r" : "") << "Uploaded " << uploaded << " bytes ("
                  << mebibytes(uploaded) << ", " << percent << "%)" << (terminal ? "" : "\n")
                  << std::flush;
    };
}

// The publisher key: KIVO_PUBLISHER_KEY for scripts and CI, else the desktop key store.
Outcome<std::string> publisher_key(const client::RegistryClient& registry,
                                   std::string_view project) {
    // The key is looked up by registry and namespace, so projects of one namespace share it.
    // publisher_keys() is what puts the environment variable in front of the desktop store.
    return key_store::load_publisher_key(publisher_keys(), registry.base_url(),
                                         namespace_of(project));
}

}  // namespace

std::string default_registry() {
    return std::string(client::default_registry);
}

std::string platform_help() {
    std::string text = "Native packages are gzip-compressed tar archives, one per platform key\n"
                       "(--native-target KEY=PATH). The keys, and what each key's package holds:\n";
    for (const auto key : limits::platform_keys) {
        // Pads the keys to a column of 16: a key of 12 characters gets 4 spaces. The subtraction
        // is unsigned, so a platform key must not be longer than 16 characters, or the padding
        // length would wrap to a huge number.
        text += "  " + std::string(key) + std::string(16 - key.size(), ' ') +
                std::string(limits::platform_package_rule(key)) + "\n";
    }
    text += "This machine is " + std::string(target_key) +
            "; a --file package is checked as a package for it.";
    return text;
}

// Binds some options straight to arguments.options and others to raw strings beside it. The raw
// ones take effect only through read_arguments, so a new option of that sort needs a conversion
// there as well.
void add_publish_options(CLI::App& command, PublishArguments& arguments) {
    auto& options = arguments.options;
    command.add_option("--registry", arguments.registry, "registry base URL")
        ->capture_default_str();
    command.add_option("--project", options.project, "NAMESPACE/NAME")->required();
    command.add_option("--version", options.version, "the release's exact version")->required();
    command.add_option("--file", arguments.file, "a native package not bound to a platform");
    command.add_option("--native-target", arguments.native_targets,
                       "KEY=PATH: the native package of one platform (repeatable)");
    command.add_option("--web-dir", arguments.web_dir, "the folder of the web build");
    command.add_option("--web-url", options.web_url, "an HTTPS URL hosting the web build");
    auto* key = command.add_option("--signing-key", arguments.signing_key,
                                   "release private key (PKCS#8 DER) to sign native packages");
    auto* delegation = command.add_option("--delegation", arguments.delegation,
                                          "the project's delegation of that key (JSON)");
    // Required in both directions: a signing key without its delegation, or a delegation without
    // the key, is a usage error before any file is opened.
    key->needs(delegation);
    delegation->needs(key);
    command.add_flag("--incremental", options.incremental,
                     "upload native packages in parts, so updates fetch only what changed");
    command.add_flag("--private", options.private_, "publish the release as private");
    command.add_flag("--no-promote", options.no_promote, "do not make the release stable");
    command.add_option("--title", options.title, "store title");
    command.add_option("--description", options.description, "store description");
    command.add_option("--controls", options.controls, "how the game is played");
    command.add_option("--cover", options.cover, "HTTPS URL of the cover image");
}

int run_validate(PublishArguments& arguments) {
    const auto checked = check(arguments);
    if (!checked)
        return failure(checked.error());
    const auto& registry = checked->registry;
    // No publisher key is loaded for validation; the empty optional tells the check to go without
    // one.
    const auto agreed = client::check_publication(registry, arguments.options, std::nullopt);
    if (!agreed)
        return failure(agreed.error());
    const auto& plan = checked->plan;
    const auto names = labels(arguments, json::parse(plan.manifest()));
    std::set<std::string> seen;
    for (std::size_t i = 0; i < plan.blobs().size(); ++i) {
        const auto& blob = plan.blobs()[i];
        // insert() reports false for a digest seen before. Identical content is thus listed under
        // each of its names but counted once in the summary, in line with unique_bytes().
        const bool duplicate = !seen.insert(blob.digest).second;
        // Names of the developer's files: shown with their controls escaped.
        std::cout << visible_text(i < names.size() ? names[i] : "blob") << "  " << blob.size
                  << " bytes  " << blob.digest << (duplicate ? "  duplicate, sent once" : "")
                  << "\n";
    }
    std::cout << "Would upload " << seen.size() << " blobs, " << plan.unique_bytes()
              << " bytes, then the release manifest (" << plan.manifest().size() << " bytes) for "
              << arguments.options.project << " " << arguments.options.version << "\n";
    return 0;
}

int run_publish(PublishArguments& arguments) {
    const auto checked = check(arguments);
    if (!checked)
        return failure(checked.error());
    const auto& options = arguments.options;
    const auto& registry = checked->registry;
    // Loaded after the local checks and before the upload, so that a missing key stops the command
    // with nothing sent.
    const auto key = publisher_key(registry, options.project);
    if (!key)
        return failure(key.error());
    const auto& plan = checked->plan;
    const auto published =
        client::publish_plan(registry, plan, *key, progress_printer(plan.unique_bytes()));
    // The terminal progress line has no newline of its own. It is ended before the result is
    // examined, so that an error message does not run on from it.
    if (::isatty(STDERR_FILENO) == 1)
        std::cerr << "\n";
    if (!published)
        return failure(published.error());
    // Read back with the key, so a private release is found too.
    const auto document =
        client::published_release(registry, options.project, options.version, *key);
    if (!document)
        return failure(document.error());
    std::cout << printed_json(*document) << "\n";
    // A failed write to stdout gives status 1 even though the release is already stored by then.
    return std::cout.flush() ? 0 : 1;
}

}  // namespace kivo::cli
