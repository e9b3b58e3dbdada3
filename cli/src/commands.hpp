#pragma once

#include "kivo/failure_kind.hpp"
#include "kivo/key_store.hpp"
#include "kivo/publish.hpp"
#include "kivo_client/failure.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The `kivo` command's subcommands: each adds its options to the parser and runs once the
// command line is parsed, answering the process's exit status.
namespace kivo::cli {

/// The production registry, used unless --registry names another.
[[nodiscard]] std::string default_registry();

/// What `kivo publish` and `kivo validate` are given.
struct PublishArguments {
    std::string registry = default_registry();
    publish::Publish options;
    std::vector<std::string> native_targets;  // KEY=PATH, as typed
    std::string file, web_dir, signing_key, delegation;
};

/// The help's word on native packages: each platform key with what its package must hold,
/// and the key of this machine, as which a --file package is checked.
[[nodiscard]] std::string platform_help();

/// Adds the options of a publication to `command`.
void add_publish_options(CLI::App& command, PublishArguments& arguments);

/// `kivo publish`: uploads the release and prints its stored document.
[[nodiscard]] int run_publish(PublishArguments& arguments);

/// `kivo validate`: every local check and the registry's checks of a publication (reads
/// only, no key), then what would be uploaded.
[[nodiscard]] int run_validate(PublishArguments& arguments);

/// What `kivo account` is given.
struct AccountArguments {
    std::string action, name_space;
    std::string registry = default_registry();
};

/// `kivo account ACTION NAMESPACE`: the secret of connect and recover comes from stdin.
[[nodiscard]] int run_account(const AccountArguments& arguments);

/// What `kivo keys` is given.
struct KeysArguments {
    std::string out, root, release, project;
    std::uint32_t generation = 0;
};

/// `kivo keys root|release OUT` and `kivo keys delegate …`.
[[nodiscard]] int run_keys(const std::string& which, const KeysArguments& arguments);

/// The publisher keys of the command: KIVO_PUBLISHER_KEY, for scripts and CI, answers for
/// every namespace when it is set and not empty; otherwise the desktop key store.
[[nodiscard]] key_store::KeyStore& publisher_keys();

/// What `kivo stable`, `kivo rollout` and `kivo analytics` are given.
struct ReleaseArguments {
    std::string registry = default_registry();
    std::string project, version, action;
    std::optional<std::string> previous;
    std::optional<std::uint8_t> percent;
    bool json = false;
};

/// `kivo stable NS/NAME VERSION [--previous V]`: prints the history after the change.
[[nodiscard]] int run_stable(const ReleaseArguments& arguments);

/// `kivo rollout NS/NAME ACTION …`: prints the rollout document, and what it means on stderr.
[[nodiscard]] int run_rollout(const ReleaseArguments& arguments);

/// `kivo analytics NS/NAME [--json]`: a table of the statistics, or their JSON.
[[nodiscard]] int run_analytics(const ReleaseArguments& arguments);

/// The exit status of a failure of `kind` (the table in kivo(1)).
[[nodiscard]] int exit_status(FailureKind kind);

/// Prints "kivo: " and the failure's text on stderr, followed by the options of the fields it
/// is about (" (--web-url)"), and answers the exit status of its kind.
int failure(const Failure& failed);
/// The same for a core error: its display text (without causes), fields and kind.
int failure(const Error& error);
/// The same for a text of the command's own.
int failure(const std::string& message, FailureKind kind = FailureKind::failed);

/// A JSON document as `kivo` prints it on stdout: compact, JSON's escapes for controls, and
/// U+FFFD for bytes that are not UTF-8, so that printing never fails on them. Other text from
/// outside (a registry's answers, file names) is printed through `kivo::visible_text`.
[[nodiscard]] std::string printed_json(const nlohmann::json& document);

}  // namespace kivo::cli
