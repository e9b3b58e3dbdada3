// kivo-keys: makes the key material a publisher signs native releases with. A root key pair
// stays with the publisher; the root delegates one project to a release key, and signing
// reads the release key file and the delegation file.
#include "kivo/checks.hpp"
#include "kivo/signing.hpp"

#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view usage =
    "usage: kivo-keys root OUT\n"
    "       kivo-keys release OUT.der\n"
    "       kivo-keys delegate --root ROOT --release REL.der --project NAMESPACE/NAME\n"
    "                          --generation N OUT.json\n"
    "  root      makes a root key pair; OUT gets the private key (PKCS#8 DER, mode 0600)\n"
    "  release   makes a release key pair the same way\n"
    "  delegate  lets the root's holder authorise the release key for one project; the\n"
    "            generation (0 to 4294967295) must grow with every new release key\n"
    "The public key of a new pair, or the new delegation, is printed on standard output.\n"
    "Existing files are never overwritten.\n";

// Status 2 marks a wrong command line, while a failed operation returns 1. Both write to standard
// error, so standard output carries only results or requested help.
int usage_error(std::string_view why) {
    std::cerr << "kivo-keys: " << why << "\n" << usage;
    return 2;
}

int failure(const kivo::Error& error) {
    std::cerr << "kivo-keys: " << error.display() << "\n";
    return 1;
}

// The ten-character limit keeps the sum at 9999999999 or less, far inside 64 bits, so the loop
// cannot overflow. The range test must come after it: 4294967296 also has ten digits and is
// refused only there. Leading zeros count towards the length, so "0000000007" is 7 but one more
// zero is refused.
std::optional<std::uint32_t> parse_generation(std::string_view text) {
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The key file is written before the public key is printed, so a failed write never leaves the
// caller holding a public key with no stored private half.
int make_pair(const std::string& out) {
    const auto pair = kivo::signing::KeyPair::generate();
    if (!pair)
        return failure(pair.error());
    if (const auto written = kivo::signing::write_key_file(out, *pair); !written)
        return failure(written.error());
    std::cout << pair->public_hex() << "\n";
    return 0;
}

// The whole command line is checked before either key file is read, so a usage mistake touches no
// file. Options and the output name may come in any order.
int make_delegation(const std::vector<std::string_view>& args) {
    // The names are views into the program's arguments, which live until exit; the values are
    // copies.
    std::map<std::string_view, std::string> options;
    std::optional<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto arg = args[i];
        if (arg == "--root" || arg == "--release" || arg == "--project" || arg == "--generation") {
            // Tested before the index moves on, since the next step reads the following argument.
            // That argument is taken as the value whatever it looks like, even when it starts with
            // "--".
            if (i + 1 == args.size())
                return usage_error(std::string(arg) + " needs a value");
            // emplace leaves an existing entry alone and reports false, which is how a repeated
            // option is noticed.
            if (!options.emplace(arg, args[++i]).second)
                return usage_error(std::string(arg) + " is given twice");
        } else if (arg.starts_with("--") || out) {
            return usage_error("unexpected argument: " + std::string(arg));
        } else {
            out = std::string(arg);
        }
    }
    // From here on all four keys exist, so the later options[...] lookups insert nothing.
    for (const std::string_view needed : {"--root", "--release", "--project", "--generation"})
        if (!options.contains(needed))
            return usage_error(std::string(needed) + " is required");
    if (!out)
        return usage_error("the output file is required");
    const std::string& project = options["--project"];
    if (!kivo::project_ok(project))
        return usage_error("the project must be namespace/name: " + project);
    const auto generation = parse_generation(options["--generation"]);
    if (!generation)
        return usage_error("the generation must be a whole number from 0 to 4294967295");

    const auto root = kivo::signing::read_key_file(options["--root"]);
    if (!root)
        return failure(root.error());
    const auto release = kivo::signing::read_key_file(options["--release"]);
    if (!release)
        return failure(release.error());
    // The root pair is passed whole, but the release key contributes only its public half.
    const auto delegation =
        kivo::signing::delegate(*root, project, *generation, release->public_hex());
    if (!delegation)
        return failure(delegation.error());
    if (const auto written = kivo::signing::write_delegation_file(*out, *delegation); !written)
        return failure(written.error());
    std::cout << kivo::signing::encode(*delegation).dump(2) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty())
        return usage_error("a command is required");
    const auto command = args[0];
    if (command == "--help" || command == "-h") {
        std::cout << usage;
        return 0;
    }
    if (command == "root" || command == "release") {
        // A leading dash is refused so that "root --help" ends in a usage error and not in a key
        // file named "--help".
        if (args.size() != 2 || args[1].starts_with("-"))
            return usage_error(std::string(command) + " takes one output file");
        return make_pair(std::string(args[1]));
    }
    // The command word is dropped, leaving only the options and the output name for the parser.
    if (command == "delegate")
        return make_delegation({args.begin() + 1, args.end()});
    return usage_error("unknown command: " + std::string(command));
}
