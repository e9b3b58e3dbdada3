/*
 * Creates a key pair, or a delegation made from a root key, a project, a generation and the public
 * half of a release key. Stdout gets the public key in hex or the delegation as JSON, and only
 * after the file is written, so a script that sees output knows the file exists. A failed read or
 * write is reported with its path in front.
 */
#include "commands.hpp"

#include "kivo/checks.hpp"
#include "kivo/signing.hpp"

#include <iostream>
#include <string>

namespace kivo::cli {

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
    // Every value of which other than root and release ends up here. The project is checked before
    // either key file is read.
    if (!project_ok(arguments.project))
        return failure("Expected namespace/project", FailureKind::invalid_input);
    const auto root = signing::read_key_file(arguments.root);
    if (!root)
        return failure(arguments.root + ": " + root.error().display(), root.error().failure_kind());
    const auto release = signing::read_key_file(arguments.release);
    if (!release)
        return failure(arguments.release + ": " + release.error().display(),
                       release.error().failure_kind());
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
