// kivo-devregistry: the development registry on loopback. Prints its base URL as the first
// line of standard output once it accepts connections, and serves until SIGINT or SIGTERM.
#include "kivo/version.hpp"
#include "kivo_devregistry/registry.hpp"
#include "kivo_devregistry/seed.hpp"
#include "kivo_devregistry/server.hpp"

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

constexpr std::string_view usage =
    "usage: kivo-devregistry [--host 127.0.0.1] [--port N] [--data DIR] [--seed]\n"
    "                        [--sample-keys DIR]\n"
    "       kivo-devregistry --help | --version\n"
    "  --host  127.0.0.1 (default) or localhost; the registry serves loopback only\n"
    "  --port  the port to listen on, 0 for any free one (default 8790)\n"
    "  --data  where metadata and blobs are kept (default: a temporary directory, removed "
    "on exit)\n"
    "  --seed  publish the sample games fernhill/kestrel and copperleaf/drift-lane\n"
    "  --sample-keys DIR  where the native sample's signing keys are kept (default:\n"
    "          $XDG_DATA_HOME/kivo-devregistry/sample-keys, else ~/.local/share/…)\n";

struct Options {
    std::string host = "127.0.0.1";
    int port = default_port;
    std::optional<std::filesystem::path> data;
    std::optional<std::filesystem::path> sample_keys;
    bool seed = false;
};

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
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::filesystem::path(xdg) / "kivo-devregistry" / "sample-keys";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::filesystem::path(home) / ".local" / "share" / "kivo-devregistry" /
               "sample-keys";
    return data / "sample-keys";
}

int fail(std::string_view message) {
    std::cerr << "kivo-devregistry: " << message << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--version") {
            std::cout << "kivo-devregistry " << kivo::version << "\n";
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            return 0;
        } else if (arg == "--seed") {
            options.seed = true;
        } else if (arg == "--host" && has_value) {
            options.host = argv[++i];
            if (!kivo::devregistry::loopback_host(options.host))
                return fail("refusing --host " + options.host +
                            ": the development registry serves loopback only "
                            "(127.0.0.1 or localhost)");
        } else if (arg == "--port" && has_value) {
            const auto port = parse_port(argv[++i]);
            if (!port)
                return fail("--port takes a number from 0 to 65535");
            options.port = *port;
        } else if (arg == "--data" && has_value) {
            options.data = argv[++i];
        } else if (arg == "--sample-keys" && has_value) {
            options.sample_keys = argv[++i];
        } else {
            std::cerr << usage;
            return 2;
        }
    }

    // Signals are taken by sigwait below, never by a handler on some server thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::filesystem::path data;
    bool temporary = false;
    if (options.data) {
        data = *options.data;
    } else {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kivo-devregistry-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return fail("cannot create a temporary data directory");
        data = pattern;
        temporary = true;
    }
    const auto cleanup = [&] {
        if (temporary) {
            std::error_code ignored;  // best effort: the directory is ours and temporary
            std::filesystem::remove_all(data, ignored);
        }
    };

    auto registry = kivo::devregistry::Registry::open(data);
    if (!registry) {
        cleanup();
        return fail("cannot open the data directory " + data.string() + ": " +
                    registry.error().display());
    }
    if (options.seed) {
        const auto keys = options.sample_keys ? *options.sample_keys : sample_keys_default(data);
        if (auto seeded = kivo::devregistry::seed(**registry, data, keys, std::cerr); !seeded) {
            cleanup();
            return fail(seeded.error().display());
        }
    }
    auto server = kivo::devregistry::Server::start(**registry, options.host, options.port);
    if (!server) {
        cleanup();
        return fail(server.error().display());
    }
    std::cout << (*server)->base_url() << std::endl;
    std::cerr << "kivo-devregistry: serving " << (*server)->base_url() << " from " << data.string()
              << " (Ctrl-C stops)\n";

    int received = 0;
    sigwait(&signals, &received);
    (*server)->stop();
    cleanup();
    return 0;
}
