#include "../../support/recording_events.hpp"
#include "../../support/temp_dir.hpp"
#include "kivo_app/app/playing.hpp"
#include "kivo_app/app/termination.hpp"
#include "kivo_app/store/play_time.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace kivo::app;
using namespace std::chrono_literals;
using kivo::test::TempDir;
using nlohmann::json;

constexpr std::string_view project = "copperleaf/drift-lane";

RecordStore open_store(const fs::path& data) {
    auto store = RecordStore::open(data);
    EXPECT_TRUE(store) << store.error().render();
    return std::move(*store);
}

PlayTime stored_play_time(const fs::path& data) {
    auto store = open_store(data);
    auto figures = read_play_time(store, project);
    EXPECT_TRUE(figures);
    return figures.value_or(PlayTime{});
}

std::chrono::system_clock::time_point at(std::int64_t unix_seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

// Two games of the same project ending at once, many times over, each on a connection of its
// own as two workers or two launchers have: a read and write that were not one transaction
// lose some of the other's.
TEST(PlayTime, PlaysEndingAtOnceAllCountAndATimeThatWentBackTakesNothingAway) {
    TempDir dir;
    EXPECT_EQ(stored_play_time(dir.path()), PlayTime{});
    constexpr int each = 150;
    const auto writer = [&](std::int64_t date) {
        auto store = open_store(dir.path());
        for (int i = 0; i < each; ++i)
            ASSERT_TRUE(add_play_time(store, project, 1, at(date)));
    };
    std::thread first(writer, 1000), second(writer, 1000);
    first.join();
    second.join();
    auto store = open_store(dir.path());
    EXPECT_EQ(read_play_time(store, project), (PlayTime{2 * each, 1000}));

    // A negative figure (a clock that went back) adds nothing; the date is the latest write's.
    EXPECT_EQ(add_play_time(store, project, -50, at(900)), (PlayTime{2 * each, 900}));
    EXPECT_EQ(read_play_time(store, "other/game"), PlayTime{});

    // A damaged record reads as never played and is written anew by the next play.
    for (const json& damaged : {json("x"), json{{"seconds", -3}}, json{{"seconds", "7"}},
                                json{{"seconds", 7}, {"last_played", "yesterday"}}}) {
        SCOPED_TRACE(damaged.dump());
        ASSERT_TRUE(store.put(play_time_kind, project, damaged));
        EXPECT_EQ(read_play_time(store, project), PlayTime{});
        EXPECT_EQ(add_play_time(store, project, 4, at(5)), (PlayTime{4, 5}));
    }
}

// A clock that can be set, for the count's readings.
struct SetClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
    std::shared_ptr<std::int64_t> date = std::make_shared<std::int64_t>(5000);

    PlayClocks clocks() const {
        return {[now = now] { return *now; }, [date = date] { return at(*date); }, 1h};
    }
};

TEST(PlayTime, APlayCountsWholeSecondsAsItGoesTheRestAtItsEndAndNothingAfter) {
    TempDir dir;
    SetClock clock;
    PlaySession session(dir.path(), std::string(project), clock.clocks());
    // Starting dates the play at once, before any time has passed.
    EXPECT_EQ(stored_play_time(dir.path()), (PlayTime{0, 5000}));

    *clock.now += 2500ms;
    *clock.date += 2;
    EXPECT_EQ(session.count(), (PlayTime{2, 5002}));
    // The clock goes back 10 s: nothing is added, and counting goes on from there.
    *clock.now -= 10s;
    *clock.date -= 10;
    EXPECT_EQ(session.count(), (PlayTime{2, 4992}));
    *clock.now += 3s;
    EXPECT_EQ(session.count(), (PlayTime{5, 4992}));
    // The half second carried since the first count is not lost at the end: 5 s + 0.7 s.
    *clock.now += 700ms;
    EXPECT_EQ(session.end(), (PlayTime{6, 4992}));
    EXPECT_TRUE(session.wait_for_end(0s));
    *clock.now += 1h;
    EXPECT_EQ(session.end(), (PlayTime{6, 4992}));
    EXPECT_EQ(session.count(), (PlayTime{6, 4992}));
    EXPECT_EQ(stored_play_time(dir.path()), (PlayTime{6, 4992}));
}

TEST(PlayTime, AWatchedGameIsCountedBeforeItsEndIsToldAndTheWaitForItEndsWithIt) {
    TempDir dir;
    fs::create_directories(dir / "root");
    platform::GameStart start{
        "/bin/sh", dir / "root", dir / "game.log", {"sh", "-c", "sleep 1.2"}, std::nullopt, {}};
    auto game = platform::start_game(start);
    ASSERT_TRUE(game) << game.error().display();
    kivo::test::RecordingEvents events;
    const pid_t pid = game->pid();
    watch_game(std::move(*game), {std::string(project), "1.0.0", start.log, pid}, events,
               dir / "data");
    wait_for_watched_games();
    const auto states = events.payloads("game-state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0]["state"], "running");
    EXPECT_FALSE(states[0].contains("play_seconds"));
    EXPECT_EQ(states[1]["state"], "exited");
    EXPECT_EQ(states[1]["play_seconds"], 1);
    EXPECT_EQ(states[1]["last_played"], stored_play_time(dir / "data").last_played.value_or(-1));
    EXPECT_EQ(stored_play_time(dir / "data").seconds, 1);
}

// A launcher that plays a real (long) game in a child process of its own, so this program's
// signal handling stays as it was, and is ended by `signal` 2.2 seconds after it began
// watching the game.
PlayTime played_until_killed(const TempDir& dir, int signal, std::chrono::milliseconds checkpoint) {
    const fs::path data = dir / "data";
    const fs::path pid_file = dir / "game.pid";
    fs::create_directories(dir / "root");
    int watching[2];
    EXPECT_EQ(::pipe(watching), 0);
    const pid_t launcher = ::fork();
    if (launcher == 0) {
        ::close(watching[0]);
        watch_termination_signals();
        platform::GameStart start{
            "/bin/sh",        dir / "root",
            dir / "game.log", {"sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 60"},
            std::nullopt,     {}};
        auto game = platform::start_game(start);
        if (!game)
            ::_exit(20);
        static kivo::test::RecordingEvents events;
        const pid_t pid = game->pid();
        PlayClocks clocks;
        clocks.checkpoint = checkpoint;
        watch_game(std::move(*game), {std::string(project), "1.0.0", start.log, pid}, events, data,
                   clocks);
        // The play is counted from here: the time the parent waits is all played.
        if (::write(watching[1], "w", 1) != 1)
            ::_exit(21);
        for (;;)
            ::pause();
    }
    EXPECT_GT(launcher, 0);
    ::close(watching[1]);
    char watched = 0;
    EXPECT_EQ(::read(watching[0], &watched, 1), 1);
    ::close(watching[0]);
    std::this_thread::sleep_for(2200ms);
    ::kill(launcher, signal);
    int status = 0;
    EXPECT_EQ(::waitpid(launcher, &status, 0), launcher);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
    // The game outlives the launcher, as it should; the test ends it.
    pid_t game = 0;
    std::ifstream(pid_file) >> game;
    EXPECT_GT(game, 0);
    if (game > 0)
        ::kill(game, SIGKILL);
    auto store = open_store(data);
    auto figures = read_play_time(store, project);
    EXPECT_TRUE(figures);
    return figures.value_or(PlayTime{});
}

TEST(PlayTime, AGameStillRunningWhenTheLauncherEndsIsCountedUpToThenOrItsLastCheckpoint) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    {
        // Ended by a signal: the termination hook counts the whole time; no checkpoint came.
        TempDir dir;
        const auto figures = played_until_killed(dir, SIGTERM, 1h);
        EXPECT_GE(figures.seconds, 2);
        EXPECT_LE(figures.seconds, 3);
        EXPECT_GE(figures.last_played.value_or(0), now);
    }
    {
        // Killed outright: what the checkpoints wrote stays.
        TempDir dir;
        const auto figures = played_until_killed(dir, SIGKILL, 300ms);
        EXPECT_GE(figures.seconds, 1);
        EXPECT_LE(figures.seconds, 3);
        EXPECT_GE(figures.last_played.value_or(0), now);
    }
}

}  // namespace
