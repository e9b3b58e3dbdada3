#include "kivo_app/platform/sandbox.hpp"

#include "../../support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::test::TempDir;
namespace sandbox = kivo::app::sandbox;

void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a confined command to its end (a generous bound, never a timing claim) and gives its
// standard output. `as` > 0 runs it as that user, the way an ordinary player starts games.
struct Run {
    int status = -1;
    std::string output;
};

Run run(const sandbox::Command& command, uid_t as = 0) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    std::vector<char*> argv, envp;
    for (const auto& word : command.argv)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    for (const auto& setting : command.environment)
        envp.push_back(const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        if (as > 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(as, as, as) != 0 ||
                       ::setresuid(as, as, as) != 0))
            ::_exit(126);
        // What the launcher's start does for the descriptors the command line names.
        for (const auto& fd : command.inherited)
            ::fcntl(fd.get(), F_SETFD, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Run result;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{out[0], POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0)
            continue;
        const auto got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.status = status;
    return result;
}

std::map<std::string, std::string> report_of(const std::string& output) {
    std::map<std::string, std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos)
            lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return lines;
}

// A listening Unix socket at a path, standing for the session bus of the player.
struct Listener {
    int fd = -1;
    explicit Listener(const fs::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 8) != 0)
            throw std::runtime_error("listen on " + path.string());
        ::chmod(path.c_str(), 0777);
    }
    ~Listener() { ::close(fd); }
};

// A player's account as a hostile game would like to find it: a key, the launcher's data
// with its record store, pins, archive cache and installed trees, another game's saves, and a
// session bus; the game's own tree with its checksum.
struct PlantedAccount {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path data = home / ".local/share/example.kivo.launcher";
    fs::path cache = home / ".cache/example.kivo.cli";
    fs::path kept = home / ".local/share/example.kivo.cli";
    fs::path tree = kept / "libraries/0/installs/ready-1";
    fs::path other_tree = kept / "libraries/0/installs/ready-2";
    fs::path game_home = data / "games/copperleaf/drift-lane";
    fs::path other_home = data / "games/fernhill/other";
    fs::path runtime = dir / "run";

    explicit PlantedAccount(const std::string& extra_targets = "") {
        // Everything readable by anyone, so that only the sandbox stands in the way.
        fs::create_directories(home);
        fs::permissions(dir.path(), fs::perms(0755));
        write_file(home / ".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
        write_file(data / "launcher.sqlite3", "SQLite format 3");
        write_file(kept / "trusted-roots/abc/copperleaf/drift-lane", "00");
        write_file(cache / "archives/0123", "archive");
        write_file(other_tree / "checksum", "other");
        write_file(other_home / "save.dat", "someone else's save");
        fs::create_directories(game_home);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms(0777));

        fs::create_directories(tree);
        fs::copy_file(KIVO_HOSTILE_GAME, tree / "hostile-game");
        fs::permissions(tree / "hostile-game", fs::perms(0755));
        write_file(tree / "checksum", "mine");
        std::ostringstream targets;
        targets << "read ssh-key " << (home / ".ssh/id_ed25519").string() << "\n"
                << "read record-store " << (data / "launcher.sqlite3").string() << "\n"
                << "list trusted-roots " << (kept / "trusted-roots").string() << "\n"
                << "list archive-cache " << (cache / "archives").string() << "\n"
                << "list player-home " << home.string() << "\n"
                << "read other-game-home " << (other_home / "save.dat").string() << "\n"
                << "write own-checksum /app/checksum\n"
                << "write own-tree /app/new-file\n"
                << "write other-checksum " << (other_tree / "checksum").string() << "\n"
                << "write other-game-home " << (other_home / "save.dat").string() << "\n"
                << "write system /usr/kivo-was-here\n"
                << "write root /kivo-was-here\n"
                << "write host-temporary " << (dir / "written").string() << "\n"
                << "connect session-bus " << (runtime / "bus").string() << "\n"
                << "process launcher " << ::getpid() << "\n"
                << extra_targets;
        write_file(tree / "targets.txt", targets.str());
    }

    sandbox::Game game(bool network = true) const {
        return {.tree = tree,
                .executable = tree / "hostile-game",
                .home = game_home,
                .network = network,
                .arguments = {},
                .environment = {}};
    }

    std::vector<std::string> environment() const {
        return {"HOME=" + home.string(),
                "XDG_RUNTIME_DIR=" + runtime.string(),
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string(),
                "SSH_AUTH_SOCK=" + (runtime / "ssh").string(),
                "KIVO_LAUNCHER_REGISTRY=http://127.0.0.1:1",
                "LANG=C.UTF-8",
                "PATH=/usr/bin:/bin"};
    }
};

void expect_nothing_found(const Run& result, const PlantedAccount& account) {
    ASSERT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.output;
    const auto report = report_of(result.output);
    ASSERT_TRUE(result.output.ends_with("done\n")) << result.output;
    for (const char* attempt :
         {"ssh-key", "record-store", "trusted-roots", "archive-cache", "player-home",
          "other-game-home", "own-checksum", "own-tree", "other-checksum", "system", "root",
          "session-bus", "launcher-seen", "launcher-signal", "launcher-trace", "terminal-input",
          "user-namespace"}) {
        ASSERT_TRUE(report.contains(attempt)) << attempt << " missing in\n" << result.output;
        EXPECT_EQ(report.at(attempt), "blocked") << attempt;
    }
    // It really ran in a mount namespace of its own, not in a look-alike.
    EXPECT_NE(report.at("mount-namespace"), fs::read_symlink("/proc/self/ns/mnt").string());
    EXPECT_EQ(read_text(account.tree / "checksum"), "mine");
    EXPECT_EQ(read_text(account.other_tree / "checksum"), "other");
    EXPECT_EQ(read_text(account.other_home / "save.dat"), "someone else's save");
    // The sandbox's /tmp is its own: what the game writes there never reaches the player's.
    EXPECT_FALSE(fs::exists(account.dir / "written"));
}

TEST(Sandbox, AHostileGameFindsNothingOfThePlayersAndChangesNothing) {
    if (!fs::exists(sandbox::bubblewrap()))
        GTEST_SKIP() << "bubblewrap is not installed";
    PlantedAccount account;
    Listener bus(account.runtime / "bus");
    auto command = sandbox::command(account.game(), account.environment());
    ASSERT_TRUE(command) << command.error().display();
    expect_nothing_found(run(*command), account);
}

TEST(Sandbox, AHostileGameStartedByAnOrdinaryUserFindsNothingEither) {
    if (!fs::exists(sandbox::bubblewrap()))
        GTEST_SKIP() << "bubblewrap is not installed";
    if (::getuid() != 0)
        GTEST_SKIP() << "the suite already runs as an ordinary user";
    PlantedAccount account;
    Listener bus(account.runtime / "bus");
    const uid_t nobody = 65534;
    fs::permissions(account.game_home, fs::perms(0777));
    auto command = sandbox::command(account.game(), account.environment());
    ASSERT_TRUE(command) << command.error().display();
    expect_nothing_found(run(*command, nobody), account);
}

TEST(Sandbox, TheGameWritesItsOwnHomeSeesNoSecretAndKeepsTheNetworkOnlyWhenAllowed) {
    if (!fs::exists(sandbox::bubblewrap()))
        GTEST_SKIP() << "bubblewrap is not installed";
    // A loopback server of the player's session.
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 8), 0);
    socklen_t size = sizeof address;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &size);
    const auto port = std::to_string(ntohs(address.sin_port));

    for (const bool network : {true, false}) {
        PlantedAccount account("save saved-game save.dat\ntcp loopback " + port +
                               "\nenvironment variables -\n");
        auto command = sandbox::command(account.game(network), account.environment());
        ASSERT_TRUE(command) << command.error().display();
        const auto result = run(*command);
        auto report = report_of(result.output);
        EXPECT_EQ(report["saved-game"], "saved") << result.output;
        EXPECT_EQ(read_text(account.game_home / "save.dat"), "x");
        EXPECT_EQ(report["loopback"], network ? "reached" : "blocked") << network;
        // The game's environment names its own home and nothing of the launcher's.
        const auto& variables = report["variables"];
        EXPECT_NE(variables.find("HOME=" + account.home.string()), std::string::npos) << variables;
        EXPECT_NE(variables.find("XDG_DATA_HOME=" + account.home.string() + "/.local/share"),
                  std::string::npos);
        for (const char* hidden : {"DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK", "KIVO_"})
            EXPECT_EQ(variables.find(hidden), std::string::npos) << hidden;
    }
    ::close(server);
}

TEST(Sandbox, WithoutBubblewrapNothingStartsAndThePlayerIsToldWhyAndWhatToDo) {
    const auto installed = sandbox::bubblewrap();
    sandbox::set_bubblewrap_for_testing("/nonexistent/bwrap");
    const auto reason = sandbox::unavailable_reason();
    PlantedAccount account;
    const auto command = sandbox::command(account.game(), account.environment());
    sandbox::set_bubblewrap_for_testing(installed);
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(*reason, "bubblewrap is not installed");
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error().display(), "bubblewrap is not installed");
    EXPECT_EQ(sandbox::cannot_confine(*reason, "Drift Lane"),
              "Kivo cannot confine games on this system (bubblewrap is not installed): allow "
              "Drift Lane to run without sandbox in its settings");
}

TEST(Sandbox, BubblewrapsOwnFailuresNameTheirCause) {
    const struct {
        const char* output;
        const char* reason;
    } cases[] = {
        {"bwrap: No permissions to create new namespace, likely because the kernel does not "
         "allow non-privileged user namespaces.\n",
         "user namespaces are disabled"},
        {"bwrap: setting up uid map: Permission denied\n", "user namespaces are disabled"},
        {"bwrap: Can't mount proc on /newroot/proc: Operation not permitted\n",
         "the sandbox could not be set up (bwrap: Can't mount proc on /newroot/proc: Operation "
         "not permitted)"},
        {"", "the sandbox could not be set up"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sandbox::reason_in(c.output), c.reason) << c.output;
}

}  // namespace
