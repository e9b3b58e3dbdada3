#include "../../support/hostile_text.hpp"
#include "../../support/launcher.hpp"
#include "../../support/process.hpp"
#include "../../support/seeded_registry.hpp"
#include "../../support/x_desktop.hpp"
#include "kivo/library.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// `kivo-launcher play NS/NAME` as a terminal or a menu entry runs it: the shipped launcher,
// the seeded registry's Drift Lane installed in a home of the test's own, started on a real X
// server and ended by the keyboard or by a signal.
namespace {

namespace fs = std::filesystem;
using kivo::test::Child;
using kivo::test::Launcher;
using kivo::test::SeededRegistry;
using namespace std::chrono_literals;

constexpr std::string_view drift = "copperleaf/drift-lane";
const std::string title = "Drift Lane 1.0.0";

// The live processes whose files `parts` of /proc (command line, environment) name `text`.
std::vector<pid_t> running_naming(const std::string& text,
                                  std::initializer_list<const char*> parts) {
    std::vector<pid_t> found;
    std::error_code code;
    for (const auto& entry : fs::directory_iterator("/proc", code)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string named;
        for (const char* part : parts) {
            std::ifstream in(entry.path() / part);
            named.append(std::istreambuf_iterator<char>(in), {});
        }
        std::ifstream stat_file(entry.path() / "stat");
        std::string stat;
        std::getline(stat_file, stat);
        if (stat.rfind(") Z") == std::string::npos && named.find(text) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

// The processes whose command line names something in `folder`: a game of that library (a
// sandboxed one names its tree in its bubblewrap's arguments).
std::vector<pid_t> running_from(const fs::path& folder) {
    return running_naming(folder.string(), {"cmdline"});
}

// The processes whose command line or environment names `text`: with a launcher's home, its
// play command's supervisor too (a fork of the command, with its environment).
std::vector<pid_t> running_with(const std::string& text) {
    return running_naming(text, {"cmdline", "environ"});
}

class PlayCommand : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        registry = std::make_unique<SeededRegistry>(KIVO_DEVREGISTRY);
        display = kivo::test::start_xvfb(*xvfb);
        ::setenv("DISPLAY", display.c_str(), 1);
    }
    static void TearDownTestSuite() {
        registry.reset();
        xvfb->stop();
    }
    static inline std::unique_ptr<SeededRegistry> registry;
    static inline Child* xvfb = new Child();
    static inline std::string display;

    void SetUp() override { home.install(drift, "1.0.0"); }

    Child play(const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> named{std::string(drift)};
        named.insert(named.end(), arguments.begin(), arguments.end());
        return play_as(named);
    }
    // `kivo-launcher play` followed by `arguments` as they are.
    Child play_as(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{KIVO_LAUNCHER, "play"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto environment = home.environment();
        environment.push_back("DISPLAY=" + display);
        return Child(argv, environment, logs / ("play-" + std::to_string(++runs)));
    }
    // The wait status once the child ends, or -1 when it still runs after `limit`.
    static int ended(Child& child, std::chrono::milliseconds limit = 15s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (child.running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        return child.running() ? -1 : child.wait();
    }
    [[nodiscard]] std::string game_log() const {
        std::ifstream in(home.data() / "logs" / "copperleaf" / "drift-lane.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    Launcher home{registry->base()};
    kivo::test::TempDir logs;
    int runs = 0;
};

TEST_F(PlayCommand, ANameThatIsNoTextIsOneEscapedLineAndTheFailureStatus) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"\xff/x"}, "Name the game as NS/NAME and the version as x.y.z, in UTF-8: \\xff/x\n"},
        {{std::string(drift), "--version", "1.0.\xfe"},
         "Name the game as NS/NAME and the version as x.y.z, in UTF-8: copperleaf/drift-lane "
         "1.0.\\xfe\n"},
    };
    for (const auto& [arguments, said] : cases) {
        Child child = play_as(arguments);
        const int status = ended(child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(child.errors(), said);
    }
    EXPECT_EQ(game_log(), "");
}

TEST_F(PlayCommand, ADamagedTreeIsOneLineAndTheFailureStatus) {
    const auto installed = home.inventory().at(std::string(drift) + "@1.0.0");
    const fs::path race = fs::path(installed.path) / "race.txt";
    fs::permissions(race, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(race, std::ios::app) << "laps=99\n";
    Child child = play();
    const int status = ended(child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(
        child.errors(),
        "Invalid or damaged installation of copperleaf/drift-lane 1.0.0: repair it from the "
        "Library, or run kivo-launcher action "
        "'{\"op\":\"repair\",\"project\":\"copperleaf/drift-lane\",\"version\":\"1.0.0\"}'\n");
    EXPECT_EQ(child.output(), "");
    EXPECT_EQ(game_log(), "") << "the damaged game ran";

    // Nor does a version that is not installed start anything.
    Child other = play({"--version", "1.1.0"});
    EXPECT_EQ(ended(other), 1 << 8);
    EXPECT_EQ(kivo::test::lines_of(other.errors()).size(), 1u) << other.errors();
}

TEST_F(PlayCommand, AGoodTreeStartsTheSampleAndTheCommandStaysUntilItEnds) {
    Child child = play();
    const auto window = kivo::test::x_window(title);
    ASSERT_FALSE(window.empty()) << child.errors() << game_log();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(child.running()) << "left while the game runs";
    kivo::test::keys_in(window, "Escape");
    const int status = ended(child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << child.errors();
    EXPECT_TRUE(kivo::test::x_window_gone(title));
    EXPECT_NE(game_log().find("Thanks for playing!"), std::string::npos) << game_log();
    EXPECT_EQ(child.errors(), "");
}

TEST_F(PlayCommand, ATerminationSignalOrAClosedTerminalEndsTheGameToo) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Child child = play();
        ASSERT_FALSE(kivo::test::x_window(title).empty()) << child.errors() << game_log();
        ::kill(child.pid(), signal);
        const int status = ended(child);
        // The command dies of the signal, as a shell expects, once the game has gone.
        ASSERT_TRUE(WIFSIGNALED(status)) << status << child.errors();
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_TRUE(kivo::test::x_window_gone(title));
        EXPECT_EQ(running_from(home.library_folder()), std::vector<pid_t>()) << "still running";
        // Asked to quit, not killed: the game had time to save.
        EXPECT_NE(game_log().find("Saved to"), std::string::npos) << game_log();
    }
}

// SIGKILL leaves the command no hook to run: the game's supervisor sees the command gone and
// ends the game itself, asking first, within the command's grace.
TEST_F(PlayCommand, AKilledCommandTakesItsGameAlongConfinedOrNot) {
    const std::string home_variable = home.environment().front();
    const std::string home_folder = home_variable.substr(home_variable.find('=') + 1);
    for (const bool confined : {true, false}) {
        SCOPED_TRACE(confined ? "confined" : "unconfined");
        ASSERT_TRUE(home.run({{"op", "game_settings"}, {"project", drift}, {"sandbox", confined}}));
        Child child = play();
        ASSERT_FALSE(kivo::test::x_window(title).empty()) << child.errors() << game_log();
        const auto game = running_from(home.library_folder());
        ASSERT_FALSE(game.empty());
        std::ifstream program(fs::path("/proc") / std::to_string(game.front()) / "comm");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(program), {}) == "bwrap\n", confined);
        ::kill(child.pid(), SIGKILL);
        const auto killed = std::chrono::steady_clock::now();
        const int status = ended(child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_TRUE(kivo::test::x_window_gone(title));
        // The game, its bubblewrap and the supervisor, within the five seconds' grace.
        while (!running_with(home_folder).empty() && std::chrono::steady_clock::now() - killed < 6s)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(running_with(home_folder), std::vector<pid_t>()) << "still running";
        // Asked to quit, not killed: the game saved, and its supervisor kept that in the log.
        EXPECT_NE(game_log().find("Saved to"), std::string::npos) << game_log();
    }
}

}  // namespace
