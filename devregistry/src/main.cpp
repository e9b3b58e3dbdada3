// kivo-devregistry: the development registry on loopback. Prints its base URL as the first
// line of standard output once it accepts connections, and serves until SIGINT or SIGTERM.
#include "kivo/cache.hpp"
#include "kivo/durable.hpp"
#include "kivo/version.hpp"
#include "kivo_devregistry/registry.hpp"
#include "kivo_devregistry/seed.hpp"
#include "kivo_devregistry/server.hpp"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>

namespace {

constexpr int default_port = 8790;

// Only digits, at most five of them: no sign, no hex, no octal reading of a leading 0.
std::optional<int> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    int port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535)
        return std::nullopt;
    return port;
}

// Kept per user, so the native sample's root outlives temporary data directories.
std::filesystem::path sample_keys_default(const std::filesystem::path& data) {
    const auto folders = kivo::Folders::from_environment();
    if (folders.data && folders.data->is_absolute())
        return *folders.data / "kivo-devregistry" / "sample-keys";
    return data / "sample-keys";
}

int fail(std::string_view message) {
    std::cerr << "kivo-devregistry: " << message << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kivo-devregistry: a local development registry for Kivo, on loopback",
                 "kivo-devregistry"};
    app.set_version_flag("--version", "kivo-devregistry " + std::string(kivo::version));
    // An option given twice takes its last value, as scripts that append to a command expect.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string host = "127.0.0.1";
    app.add_option("--host", host, "127.0.0.1 or localhost; the registry serves loopback only")
        ->type_name("HOST")
        ->capture_default_str();
    std::string port_text = std::to_string(default_port);
    app.add_option("--port", port_text, "the port to listen on, 0 for any free one")
        ->type_name("N")
        ->capture_default_str();
    std::string data_option;
    auto* data_given = app.add_option("--data", data_option,
                                      "where metadata and blobs are kept (default: a temporary "
                                      "directory, removed on exit)")
                           ->type_name("DIR");
    bool seed = false;
    app.add_flag("--seed", seed,
                 "publish the sample games fernhill/kestrel and copperleaf/drift-lane");
    std::string keys_option;
    auto* keys_given =
        app.add_option("--sample-keys", keys_option,
                       "where the native sample's signing keys are kept (default: "
                       "$XDG_DATA_HOME/kivo-devregistry/sample-keys, else ~/.local/share/…)")
            ->type_name("DIR");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        // Help and version are answers; anything else is a usage error.
        return status == 0 ? 0 : 2;
    }
    if (!kivo::devregistry::loopback_host(host))
        return fail("refusing --host " + host +
                    ": the development registry serves loopback only (127.0.0.1 or localhost)");
    const auto port = parse_port(port_text);
    if (!port)
        return fail("--port takes a number from 0 to 65535");

    // Signals are taken by sigwait below, never by a handler on some server thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // The port first: a registry that cannot serve opens, seeds and creates nothing.
    auto server = kivo::devregistry::Server::bind(host, *port);
    if (!server)
        return fail(server.error().display());

    std::filesystem::path data = data_option;
    // A temporary data directory is ours: it goes however the program ends, after the
    // server and the store that use it.
    std::optional<kivo::durable::RemoveGuard> temporary;
    if (data_given->count() == 0) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kivo-devregistry-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return fail("cannot create a temporary data directory");
        data = pattern;
        temporary.emplace(data);
    }

    auto registry = kivo::devregistry::Registry::open(data);
    if (!registry)
        return fail("cannot open the data directory " + data.string() + ": " +
                    registry.error().display());
    if (seed) {
        const auto keys = keys_given->count() > 0 ? std::filesystem::path(keys_option)
                                                  : sample_keys_default(data);
        if (auto seeded = kivo::devregistry::seed(**registry, data, keys, std::cerr); !seeded)
            return fail(seeded.error().display());
    }
    (*server)->serve(**registry);
    std::cout << (*server)->base_url() << std::endl;
    std::cerr << "kivo-devregistry: serving " << (*server)->base_url() << " from " << data.string()
              << " (Ctrl-C stops)\n";

    int received = 0;
    sigwait(&signals, &received);
    (*server)->stop();
    return 0;
}
