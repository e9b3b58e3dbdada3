#include "commands.hpp"

#include "kivo/checks.hpp"
#include "kivo/signing.hpp"

#include <iostream>
#include <string>

namespace kivo::cli {

namespace {

// A failure about `file`, named once: the core's reading errors name the file already, the
// key's own refusal does not.
int file_failure(const std::string& file, const Error& error) {
    const auto text = error.display();
    return failure(text.starts_with(file) ? text : file + ": " + text, error.failure_kind());
}

}  // namespace

int run_keys(const std::string& which, const KeysArguments& arguments) {
    namespace signing = kivo::signing;
    if (which == "root" || which == "release") {
        const auto pair = signing::KeyPair::generate();
        if (!pair)
            return failure(pair.error());
        if (auto written = signing::write_key_file(arguments.out, *pair); !written)
            return failure(arguments.out + ": " + written.error().display(),
                           written.error().failure_kind());
        std::cout << pair->public_hex() << "\n";
        return 0;
    }
    if (!project_ok(arguments.project))
        return failure("Expected namespace/project", FailureKind::invalid_input);
    // Players refuse a delegation of generation 0, so none is ever made.
    if (arguments.generation == 0)
        return failure("The generation must be 1 or more: players refuse a delegation of "
                       "generation 0",
                       FailureKind::invalid_input);
    const auto root = signing::read_key_file(arguments.root);
    if (!root)
        return file_failure(arguments.root, root.error());
    const auto release = signing::read_key_file(arguments.release);
    if (!release)
        return file_failure(arguments.release, release.error());
    // The root stays offline and signs only delegations; a release key is the one that is
    // replaced when it leaks, which a root that signs releases itself could not be.
    if (root->public_hex() == release->public_hex())
        return failure("The root and the release key are the same key: make a release key with "
                       "'kivo keys release' and delegate that one",
                       FailureKind::invalid_input);
    const auto delegation =
        signing::delegate(*root, arguments.project, arguments.generation, release->public_hex());
    if (!delegation)
        return failure(delegation.error());
    if (auto written = signing::write_delegation_file(arguments.out, *delegation); !written)
        return failure(arguments.out + ": " + written.error().display(),
                       written.error().failure_kind());
    std::cout << signing::encode(*delegation).dump() << "\n";
    return 0;
}

}  // namespace kivo::cli
