#include "../../support/files.hpp"
#include "../../support/temp_dir.hpp"
#include "kivo_app/app/playing.hpp"
#include "kivo_app/platform/game_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using kivo::app::platform::GameExit;
using kivo::app::platform::GameStart;
using kivo::app::platform::start_game;
using kivo::test::ScopedEnv;
using kivo::test::TempDir;

// A game that is a script in `dir`/"root", logging to `dir`/"logs/game.log".
GameStart script(const TempDir& dir, const std::string& body) {
    fs::create_directories(dir / "root");
    const fs::path program = dir / "root/game";
    std::ofstream(program) << "#!/bin/sh\n" << body;
    fs::permissions(program, fs::perms(0755));
    return {program, dir / "root", dir / "logs/game.log", {}, std::nullopt, {}};
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(GameProcess, AGameRunsDetachedInItsFolderWithoutSecretsAndItsEndAndOutputAreKept) {
    TempDir dir;
    ScopedEnv secret("KIVO_PUBLISHER_KEY", "not for games");
    ScopedEnv kept("KIVO_TEST_KEPT", "for games");
    const auto start =
        script(dir, "pwd; echo \"parent $PPID session $(cut -d' ' -f6 /proc/$$/stat)\"\n"
                    "echo \"secret [$KIVO_PUBLISHER_KEY] kept [$KIVO_TEST_KEPT]\"\n"
                    "echo oops >&2; read line; echo \"input [$line]\"; exit 3\n");
    auto game = start_game(start);
    ASSERT_TRUE(game) << game.error().display();
    const pid_t pid = game->pid();
    EXPECT_EQ(game->wait(), (GameExit{false, 3}));

    std::istringstream lines(read(start.log));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, (dir / "root").string());
    std::getline(lines, line);
    // Its parent is the supervisor, not this process, and it leads a session of its own.
    EXPECT_EQ(line.find("parent " + std::to_string(::getpid()) + " "), std::string::npos) << line;
    EXPECT_NE(line.find("session " + std::to_string(pid)), std::string::npos) << line;
    std::getline(lines, line);
    EXPECT_EQ(line, "secret [] kept [for games]");
    std::getline(lines, line);
    EXPECT_EQ(line, "oops");
    std::getline(lines, line);
    EXPECT_EQ(line, "input []");
    EXPECT_EQ(fs::status(start.log).permissions() & fs::perms::all, fs::perms(0600));
}

TEST(GameProcess, ASignalEndsItAndAProgramThatCannotStartIsTheErrorOfItsStart) {
    TempDir dir;
    auto killed = start_game(script(dir, "kill -9 $$\n"));
    ASSERT_TRUE(killed) << killed.error().display();
    EXPECT_EQ(killed->wait(), (GameExit{true, SIGKILL}));

    TempDir other;
    auto start = script(other, "exit 0\n");
    start.program = other / "root/missing";
    const auto missing = start_game(start);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
    fs::permissions(other / "root/game", fs::perms(0644));
    start.program = other / "root/game";
    const auto refused = start_game(start);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Permission denied (os error 13)");

    // A log that cannot be made stops the start before anything runs.
    fs::permissions(other / "root/game", fs::perms(0755));
    std::ofstream(other / "root/started") << "";
    start.log = other / "root/started/game.log";
    const auto unlogged = start_game(start);
    ASSERT_FALSE(unlogged);
    EXPECT_EQ(unlogged.error().display(), "File exists (os error 17)");
}

TEST(GameProcess, TheLogKeepsTheLastMebibyteOfAFloodOfOutput) {
    TempDir dir;
    // 3 MiB and a bit of numbered lines, then the last line.
    const auto start = script(dir, "seq 1 400000; echo the-end\n");
    auto game = start_game(start);
    ASSERT_TRUE(game);
    EXPECT_EQ(game->wait(), (GameExit{false, 0}));
    // The supervisor cuts the log after the game has ended; it is reaped by then.
    const std::string log = read(start.log);
    EXPECT_LE(log.size(), kivo::app::platform::game_log_bytes);
    EXPECT_GT(log.size(), kivo::app::platform::game_log_bytes / 2);
    EXPECT_TRUE(log.ends_with("400000\nthe-end\n"));
}

TEST(GameProcess, NoLockOrDescriptorOfTheLauncherStaysWithTheGame) {
    TempDir dir;
    // A lock held through a descriptor without close-on-exec, as an inherited one would be.
    const int held = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto start = script(dir, "ls -l /proc/$$/fd /proc/$PPID/fd; sleep 30\n");
    auto game = start_game(start);
    ASSERT_TRUE(game) << game.error().display();
    ::close(held);
    // Neither the game nor its supervisor holds the lock once this process let it go.
    const int again = ::open((dir / "lock").c_str(), O_RDWR);
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
    ::close(again);
    for (int i = 0; i < 500 && read(start.log).find("sleep") == std::string::npos &&
                    read(start.log).find("/proc/") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(game->pid(), SIGTERM);
    EXPECT_EQ(game->wait(), (GameExit{true, SIGTERM}));
    // Neither the game's descriptors nor its supervisor's name the lock file.
    const std::string listed = read(start.log);
    EXPECT_NE(listed.find("pipe:"), std::string::npos) << listed;
    EXPECT_EQ(listed.find((dir / "lock").string()), std::string::npos) << listed;
}

TEST(GameProcess, AGameRunsOnWhenTheLauncherThatStartedItHasEnded) {
    TempDir dir;
    const auto start = script(dir, "sleep 30\n");
    int pid_pipe[2];
    ASSERT_EQ(::pipe(pid_pipe), 0);
    // A launcher of its own, which starts the game and ends at once, as the headless one does.
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        auto game = start_game(start);
        const pid_t pid = game ? game->pid() : -1;
        (void)!::write(pid_pipe[1], &pid, sizeof pid);
        ::_exit(game ? 0 : 1);
    }
    ::close(pid_pipe[1]);
    pid_t game = -1;
    ASSERT_EQ(::read(pid_pipe[0], &game, sizeof game), static_cast<ssize_t>(sizeof game));
    ::close(pid_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GT(game, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Still there, and its parent is neither the ended launcher nor this process.
    EXPECT_EQ(::kill(game, 0), 0);
    std::istringstream stat(read("/proc/" + std::to_string(game) + "/stat"));
    std::string field;
    for (int i = 0; i < 4 && stat >> field; ++i) {
    }
    EXPECT_NE(field, std::to_string(launcher));
    EXPECT_NE(field, std::to_string(::getpid()));
    ::kill(game, SIGKILL);
}

// Alive, and not a zombie waiting for its parent.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0)
        return false;
    const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat.rfind(") Z") == std::string::npos;
}

pid_t pid_in(const fs::path& file) {
    for (int i = 0; i < 500 && read(file).find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return static_cast<pid_t>(std::atoi(read(file).c_str()));
}

TEST(GameProcess, AGameStartedToEndWithItsLauncherEndsWhenTheLauncherIsKilled) {
    TempDir dir;
    // The game saves when asked; a process it started ignores the asking and is killed once
    // the grace is over. Its supervisor is the game's parent.
    const auto start = script(
        dir, "echo $PPID > " + (dir / "supervisor").string() +
                 "\nsh -c 'trap \"\" TERM; echo $$ > " + (dir / "stubborn").string() +
                 "; while :; do sleep 0.1; done' &\n"
                 "trap 'echo saved; exit 0' TERM\necho started\nwhile :; do sleep 0.1; done\n");
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        auto game = start_game(start, std::chrono::milliseconds(300));
        ::pause();
        ::_exit(game ? 0 : 1);
    }
    const pid_t supervisor = pid_in(dir / "supervisor");
    const pid_t stubborn = pid_in(dir / "stubborn");
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(stubborn, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(alive(stubborn));
    ::kill(launcher, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    const auto killed = std::chrono::steady_clock::now();
    while ((alive(stubborn) || alive(supervisor)) &&
           std::chrono::steady_clock::now() - killed < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(stubborn)) << "what ignores SIGTERM is killed after the grace";
    EXPECT_FALSE(alive(supervisor));
    // Asked first, and what it said then is in the log.
    EXPECT_NE(read(start.log).find("started\n"), std::string::npos) << read(start.log);
    EXPECT_NE(read(start.log).find("saved\n"), std::string::npos) << read(start.log);
    if (alive(stubborn))
        ::kill(stubborn, SIGKILL);
}

TEST(GameLog, ShowsTheTailOfTheLastRunAsText) {
    TempDir dir;
    const fs::path data = dir / "data";
    EXPECT_EQ(kivo::app::read_game_log(data, "a/b").error().render(), "No log of this game yet");
    EXPECT_EQ(kivo::app::read_game_log(data, "../b").error().render(),
              "Expected namespace/project");
    const fs::path log = kivo::app::game_log_path(data, "a/b");
    EXPECT_EQ(log, data / "logs/a/b.log");
    fs::create_directories(log.parent_path());
    std::ofstream(log) << std::string(100'000, 'x') << "caf\xff\n";
    const auto shown = kivo::app::read_game_log(data, "a/b");
    ASSERT_TRUE(shown) << shown.error().render();
    EXPECT_EQ((*shown)["truncated"], true);
    const std::string text = (*shown)["text"];
    EXPECT_EQ(text.size(), kivo::app::game_log_shown_bytes + 2);
    EXPECT_TRUE(text.ends_with("caf\xEF\xBF\xBD\n"));
}

}  // namespace
