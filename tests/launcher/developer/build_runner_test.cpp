#include "../../support/files.hpp"
#include "../../support/process.hpp"
#include "../../support/recording_events.hpp"
#include "../../support/temp_dir.hpp"
#include "kivo_app/app/termination.hpp"
#include "kivo_app/developer/build_runner.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using kivo::app::BuildSlot;
using kivo::app::Recipe;
using kivo::test::RecordingEvents;
using kivo::test::ScopedEnv;
using kivo::test::TempDir;
using kivo::test::write_text;
using nlohmann::json;
using namespace std::chrono_literals;

// A recipe that runs `script` with /bin/sh (found on the build's PATH) in `directory`.
Recipe shell(const fs::path& directory, const std::string& script) {
    Recipe recipe;
    recipe.directory = directory.string();
    recipe.executable = "sh";
    recipe.args = {"-c", script};
    return recipe;
}

std::string outcome(const kivo::Outcome<json>& result) {
    return result ? result->dump() : result.error().render();
}

// True while `pid` names a live process (a zombie has ended).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

void wait_for(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(condition());
}

// The process id a build script wrote into `file`, once it is there.
pid_t written_pid(const fs::path& file) {
    pid_t pid = 0;
    for (int i = 0; i < 500 && pid <= 0; ++i) {
        std::ifstream in(file);
        if (!(in >> pid))
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(pid, 0) << file;
    return pid;
}

// A build running on a thread of its own; `result` waits at most 30 s, which no build here
// needs unless it hangs.
struct Started {
    std::future<kivo::Outcome<json>> future;
    std::optional<kivo::Outcome<json>> ended{};
    std::string result() {
        if (!ended && future.wait_for(30s) != std::future_status::ready)
            return "still running after 30 s";
        if (!ended)
            ended = future.get();
        return outcome(*ended);
    }
    // The kind of the failure the build ended with, once `result` has it.
    std::optional<kivo::FailureKind> kind() const {
        if (!ended || *ended)
            return std::nullopt;
        return ended->error().kind();
    }
};
Started start(const BuildSlot& slot, const Recipe& recipe, RecordingEvents& events) {
    return {std::async(std::launch::async,
                       [&slot, recipe, &events] { return run_build(slot, recipe, events); })};
}

// A background process that ignores SIGTERM, as does the sleep it becomes; its id goes to
// "stubborn".
// The helper writes its pid only once it ignores SIGTERM, and the script waits for that, so a
// cancel can never reach it before its trap is set.
constexpr const char* stubborn =
    "sh -c 'trap \"\" TERM; echo $$ > stubborn.part; mv stubborn.part stubborn; exec sleep 300' & "
    "while [ ! -s stubborn ]; do sleep 0.01; done; ";

TEST(BuildRunner, ForwardsEachLineOfBothStreamsWithoutItsTerminator) {
    TempDir dir;
    BuildSlot slot;
    RecordingEvents events;
    const auto result = run_build(
        slot, shell(dir.path(), "printf 'one\\r\\ntwo\\n\\nlong %09000d\\nlast' 7; echo oops >&2"),
        events);
    EXPECT_EQ(outcome(result), "\"Build completed with exit status 0\"");
    EXPECT_EQ(events.lines("stdout"),
              (std::vector<std::string>{"one", "two", "", "long " + std::string(8999, '0') + "7",
                                        "last"}));
    EXPECT_EQ(events.lines("stderr"), std::vector<std::string>{"oops"});
    EXPECT_FALSE(slot.running());
}

TEST(BuildRunner, RepairsBytesThatAreNotUtf8AndKeepsForwardingBothStreams) {
    // Each maximal ill-formed sequence becomes one U+FFFD.
    struct Case {
        std::string bytes;  // printf format
        std::string line;
    };
    const std::string bad = "\uFFFD";
    const std::vector<Case> cases = {
        {"\\377", bad},
        {"a\\303", "a" + bad},                            // cut short at the line's end
        {"\\342\\202x", bad + "x"},                       // a three-byte start, one missing
        {"\\300\\257", bad + bad},                        // overlong "/"
        {"\\355\\240\\200", bad + bad + bad},             // a surrogate
        {"\\364\\220\\200\\200", bad + bad + bad + bad},  // past U+10FFFF
        {"\\200\\277", bad + bad},                        // lone continuation bytes
        {"caf\\303\\251 \\360\\237\\230\\200", "caf\u00e9 \U0001F600"},
    };
    std::string script;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        script += "printf '" + c.bytes + "\\n'; printf '" + c.bytes + "\\n' >&2; ";
        expected.push_back(c.line);
    }
    // The program goes on writing after the bad bytes, to both streams.
    script += "sleep 0.1; echo after; echo after >&2";
    expected.push_back("after");
    TempDir dir;
    BuildSlot slot;
    RecordingEvents events;
    EXPECT_EQ(outcome(run_build(slot, shell(dir.path(), script), events)),
              "\"Build completed with exit status 0\"");
    EXPECT_EQ(events.lines("stdout"), expected);
    EXPECT_EQ(events.lines("stderr"), expected);
}

TEST(BuildRunner, CutsALineLongerThan64KiBAndDropsTheRestOfIt) {
    const std::string cut = "\u2026 (line cut)";
    const std::string e_acute = "\u00e9";
    auto repeat = [](const std::string& text, std::size_t times) {
        std::string all;
        for (std::size_t i = 0; i < times; ++i)
            all += text;
        return all;
    };
    // A line of N letters "a", made without holding it in the script.
    auto letters = [](std::size_t n) {
        return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a; echo; ";
    };
    const std::string script =
        letters(65536) + letters(65537) + letters(3 << 20) +
        // 2-byte characters after one letter: the cut falls inside a character.
        "printf a; yes \u00e9 | head -n 40000 | tr -d '\\n'; echo; " +
        // Bytes that are not UTF-8 grow threefold when replaced, and are cut as text.
        "head -c 30000 /dev/zero | tr '\\0' '\\377'; echo; " + "echo next; " + letters(100000) +
        "echo short >&2; " + "head -c 200000 /dev/zero | tr '\\0' b >&2";
    TempDir dir;
    BuildSlot slot;
    RecordingEvents events;
    EXPECT_EQ(outcome(run_build(slot, shell(dir.path(), script), events)),
              "\"Build completed with exit status 0\"");
    const auto out = events.lines("stdout");
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], std::string(65536, 'a'));
    EXPECT_EQ(out[1], std::string(65536, 'a') + cut);
    EXPECT_EQ(out[2], std::string(65536, 'a') + cut);
    EXPECT_EQ(out[3], "a" + repeat(e_acute, 32767) + cut);
    EXPECT_EQ(out[4], repeat("\uFFFD", 21845) + cut);
    EXPECT_EQ(out[5], "next");
    EXPECT_EQ(out[6], std::string(65536, 'a') + cut);
    EXPECT_EQ(events.lines("stderr"),
              (std::vector<std::string>{"short", std::string(65536, 'b') + cut}));
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BuildRunner, KeepsTheWholeOutputInItsLogFileAndSendsItInFewEvents) {
    TempDir dir;
    BuildSlot slot;
    RecordingEvents events;
    const auto log = dir / "logs/mystudio/game.log";
    write_text(dir / "logs/mystudio/game.log.1", "an older build's segment\n");
    ASSERT_EQ(
        outcome(run_build(slot, shell(dir.path(), "seq 1 20000; echo oops >&2"), events, log)),
        "\"Build completed with exit status 0\"");
    std::string expected;
    std::vector<std::string> numbers;
    for (int i = 1; i <= 20000; ++i) {
        numbers.push_back(std::to_string(i));
        expected += numbers.back() + "\n";
    }
    EXPECT_EQ(events.lines("stdout"), numbers);
    // Lines of one stream travel together: a few events, not one per line.
    EXPECT_LT(events.payloads("build-log").size(), 50u);
    // The streams interleave in the file as they came; each keeps its order.
    std::string written = file_text(log);
    const auto oops = written.find("oops\n");
    ASSERT_NE(oops, std::string::npos);
    written.erase(oops, 5);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A stale segment belongs to an earlier build.
    EXPECT_FALSE(fs::exists(dir / "logs/mystudio/game.log.1"));

    // The next build of the project starts the file again.
    ASSERT_EQ(outcome(run_build(slot, shell(dir.path(), "echo again"), events, log)),
              "\"Build completed with exit status 0\"");
    EXPECT_EQ(file_text(log), "again\n");
}

TEST(BuildRunner, AFloodingBuildsLogIsKeptInTwoBoundedSegments) {
    TempDir dir;
    BuildSlot slot;
    RecordingEvents events;
    const auto log = dir / "game.log";
    // 150 MiB in 60,000-character lines: more than two segments.
    constexpr std::size_t width = 60000, count = (150u << 20) / (width + 1);
    const auto script = "head -c " + std::to_string(count * width) +
                        " /dev/zero | tr '\\0' x | fold -w " + std::to_string(width);
    ASSERT_EQ(outcome(run_build(slot, shell(dir.path(), script), events, log)),
              "\"Build completed with exit status 0\"");
    const auto older = dir / "game.log.1";
    ASSERT_TRUE(fs::exists(older));
    EXPECT_LE(fs::file_size(older), kivo::app::build_log_segment_bytes);
    EXPECT_LE(fs::file_size(log), kivo::app::build_log_segment_bytes);
    const std::string latest = file_text(log);
    const std::string note = "\u2026 earlier output is in game.log.1\n";
    ASSERT_TRUE(latest.starts_with(note));
    const std::string line = std::string(width, 'x') + "\n";
    EXPECT_EQ((latest.size() - note.size()) % line.size(), 0u);
    EXPECT_TRUE(latest.ends_with(line));
    EXPECT_EQ(events.lines("stdout").size(), count);
}

TEST(BuildRunner, ALogFileThatCannotBeMadeStopsTheBuildBeforeItStarts) {
    TempDir dir;
    write_text(dir / "logs", "a file where the folder would go");
    BuildSlot slot;
    RecordingEvents events;
    EXPECT_NE(
        outcome(run_build(slot, shell(dir.path(), "touch started"), events, dir / "logs/a.log")),
        "\"Build completed with exit status 0\"");
    EXPECT_FALSE(fs::exists(dir / "started"));
    EXPECT_FALSE(slot.running());
}

// A sink that keeps only the last `tail` units of a build's output, as the window's page does.
class TailEvents final : public kivo::app::EventSink {
  public:
    explicit TailEvents(std::size_t tail) : tail_(tail) {}
    void emit(std::string_view event, const json& payload) override {
        recorded.emit(event, payload);
    }
    std::optional<std::size_t> build_log_tail() const override { return tail_; }
    RecordingEvents recorded;

  private:
    std::size_t tail_;
};

TEST(BuildRunner, ASinkThatKeepsATailGetsTheLastLinesOfEachGatheringAndTheCountOfTheRest) {
    TempDir dir;
    BuildSlot slot;
    TailEvents events(1000);
    const auto log = dir / "game.log";
    // 200,000 lines at full speed, then a pause and three lines more, and one on stderr.
    ASSERT_EQ(outcome(run_build(slot,
                                shell(dir.path(), "seq 1 200000; sleep 0.2; echo \u00e9a; echo b; "
                                                  "echo c; echo oops >&2"),
                                events, log)),
              "\"Build completed with exit status 0\"");
    const auto payloads = events.recorded.payloads("build-log");
    std::uint64_t counted = 0;
    std::vector<std::string> stdout_lines;
    for (const auto& payload : payloads) {
        if (payload["stream"] != "stdout")
            continue;
        counted += payload["skipped"].get<std::uint64_t>() + payload["lines"].size();
        std::size_t units = 0;
        for (const auto& line : payload["lines"]) {
            units += line.get<std::string>().size() + 1;
            stdout_lines.push_back(line.get<std::string>());
        }
        // No more than the tail and one line: the first line kept completes it.
        EXPECT_LT(units, 1000u + 8) << payload.dump().substr(0, 200);
        if (payload["skipped"] != 0) {
            EXPECT_GE(units, 1000u);
        }
    }
    EXPECT_EQ(counted, 200003u);
    // The page's tail: the end of the flood, then what followed the pause in its own event.
    const std::vector<std::string> last(stdout_lines.end() - 4, stdout_lines.end());
    EXPECT_EQ(last, (std::vector<std::string>{"200000", "\u00e9a", "b", "c"}));
    EXPECT_LT(payloads.size(), 200u);
    EXPECT_EQ(events.recorded.lines("stderr"), std::vector<std::string>{"oops"});
    // The file has every line all the same.
    auto written = file_text(log);
    const auto oops = written.find("oops\n");
    ASSERT_NE(oops, std::string::npos);
    written.erase(oops, 5);
    EXPECT_TRUE(written.starts_with("1\n2\n3\n"));
    EXPECT_TRUE(written.ends_with("199999\n200000\n\u00e9a\nb\nc\n"));
}

TEST(BuildRunner, ReportsHowTheProgramEndedAfterItsLastLine) {
    TempDir dir;
    struct Case {
        std::string script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"echo a; echo b; exit 2", "Build ended with exit status: 2"},
        {"echo a; echo b; kill -TERM $$", "Build ended with signal: 15 (SIGTERM)"},
        {"echo a; echo b; kill -KILL $$", "Build ended with signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        BuildSlot slot;
        RecordingEvents events;
        const auto ended = run_build(slot, shell(dir.path(), c.script), events);
        EXPECT_EQ(outcome(ended), c.message);
        // A signal nobody sent through the slot is the build's own failure, not a cancel.
        EXPECT_EQ(ended ? kivo::FailureKind::cancelled : ended.error().kind(),
                  kivo::FailureKind::failed)
            << c.script;
        EXPECT_EQ(events.lines("stdout"), (std::vector<std::string>{"a", "b"})) << c.script;
    }
}

TEST(BuildRunner, RefusesABadRecipeBeforeStartingAnything) {
    TempDir dir;
    write_text(dir / "file", "");
    fs::create_directories(dir / "projects/game");
    // A bare name is looked up on PATH only, never in the project folder.
    write_text(dir / "local-tool", "#!/bin/sh\ntouch ran\n");
    fs::permissions(dir / "local-tool", fs::perms::owner_all);
    struct Case {
        Recipe recipe;
        std::string message;
    };
    auto with = [&](auto change) {
        Recipe recipe = shell(dir.path(), "exit 0");
        change(recipe);
        return recipe;
    };
    const std::vector<Case> cases = {
        {with([](Recipe& r) { r.directory = "projects/game"; }), "Choose a project folder"},
        {with([&](Recipe& r) { r.directory = (dir / "file").string(); }),
         "Choose a project folder"},
        {with([&](Recipe& r) { r.directory = (dir / "missing").string(); }),
         "Choose a project folder"},
        {with([](Recipe& r) { r.executable = "  \t "; }), "Enter a build executable"},
        {with([](Recipe& r) { r.executable = "no-such-build-tool"; }),
         "Build program not found: no-such-build-tool"},
        {with([](Recipe& r) { r.executable = " sh"; }), "Build program not found:  sh"},
        {with([](Recipe& r) { r.executable = "local-tool"; }),
         "Build program not found: local-tool"},
        {with([](Recipe& r) { r.executable = "./missing-tool"; }),
         "Build program not found: ./missing-tool"},
        {with([](Recipe& r) { r.executable = "file/tool"; }), "Build program not found: file/tool"},
        {with([&](Recipe& r) { r.executable = (dir / "missing-tool").string(); }),
         "Build program not found: " + (dir / "missing-tool").string()},
    };
    const auto here = fs::current_path();
    fs::current_path(dir.path());
    for (const auto& c : cases) {
        BuildSlot slot;
        RecordingEvents events;
        EXPECT_EQ(outcome(run_build(slot, c.recipe, events)), c.message) << c.recipe.executable;
        EXPECT_FALSE(slot.running());
    }
    fs::current_path(here);
    EXPECT_FALSE(fs::exists(dir / "ran"));

    ScopedEnv no_home("HOME", nullptr);
    BuildSlot slot;
    RecordingEvents events;
    EXPECT_EQ(outcome(run_build(slot, shell(dir.path(), "touch started"), events)),
              "environment variable not found");
    EXPECT_FALSE(fs::exists(dir / "started"));
}

TEST(BuildRunner, TheBuildSeesOnlyFiveVariablesAndTheExtendedPath) {
    TempDir dir;
    ScopedEnv secret("KIVO_PUBLISHER_KEY", "do-not-pass");
    ScopedEnv lang("LANG", "C.UTF-8");
    ScopedEnv path("PATH", "/usr/bin:/bin");
    ScopedEnv home("HOME", "/home/dev");
    BuildSlot slot;
    RecordingEvents events;
    Recipe recipe;
    recipe.directory = dir.path().string();
    recipe.executable = "env";
    ASSERT_EQ(outcome(run_build(slot, recipe, events)), "\"Build completed with exit status 0\"");
    std::set<std::string> names;
    std::string seen_path;
    for (const auto& line : events.lines("stdout")) {
        names.insert(line.substr(0, line.find('=')));
        if (line.starts_with("PATH="))
            seen_path = line.substr(5);
    }
    for (const auto& name : names)
        EXPECT_TRUE(name == "HOME" || name == "TMPDIR" || name == "LANG" || name == "USER" ||
                    name == "PATH")
            << name;
    EXPECT_TRUE(names.contains("LANG") && names.contains("HOME"));
    EXPECT_EQ(seen_path, "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin:/home/dev/.nimble/bin");
}

TEST(BuildRunner, CancelEndsTheProgramAndEverythingItStartedInItsGroup) {
    TempDir dir;
    BuildSlot slot;
    RecordingEvents events;
    EXPECT_EQ(kivo::app::cancel_build(slot), json(nullptr)) << "nothing runs: nothing happens";

    auto build =
        start(slot, shell(dir.path(), "sleep 60 & echo $! > helper; echo started; wait"), events);
    wait_for([&] { return events.lines("stdout").size() == 1; });
    const pid_t helper = written_pid(dir / "helper");
    ASSERT_TRUE(alive(helper));
    ASSERT_TRUE(slot.running());

    // A second build is refused at once, even one that could never start.
    Recipe invalid;
    EXPECT_EQ(outcome(run_build(slot, invalid, events)), "Another build is running");

    EXPECT_EQ(kivo::app::cancel_build(slot), json(nullptr));
    EXPECT_EQ(build.result(), "Build ended with signal: 15 (SIGTERM)");
    EXPECT_EQ(build.kind(), kivo::FailureKind::cancelled);
    EXPECT_FALSE(slot.running());
    EXPECT_FALSE(alive(helper));
}

TEST(BuildRunner, WhatIgnoresSigtermIsKilledAfterTheGrace) {
    struct Case {
        std::string script;
        std::string message;
    };
    const std::vector<Case> cases = {
        // A background process that ignores SIGTERM: the program itself ends at once.
        {std::string(stubborn) + "echo started; wait", "Build ended with signal: 15 (SIGTERM)"},
        // The program itself ignores it.
        {std::string(stubborn) + "trap '' TERM; echo started; wait",
         "Build ended with signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        BuildSlot slot;
        RecordingEvents events;
        auto build = start(slot, shell(dir.path(), c.script), events);
        wait_for([&] { return events.lines("stdout").size() == 1; });
        const pid_t helper = written_pid(dir / "stubborn");
        EXPECT_EQ(kivo::app::cancel_build(slot), json(nullptr));
        EXPECT_EQ(build.result(), c.message) << c.script;
        // The action returns once the whole group has ended.
        EXPECT_FALSE(alive(helper)) << c.script;
        ::kill(helper, SIGKILL);
    }
}

TEST(BuildRunner, ABuildEndsWhenItsProgramHasEndedWhateverItLeftBehind) {
    struct Case {
        std::string script;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        // A background process that holds both pipes open.
        {"sleep 300 & echo $! > helper; echo early", {"early"}},
        {"(sleep 300 & echo $! > helper); echo early", {"early"}},
        // One that holds no pipe outlives the build no more.
        {"sleep 300 >/dev/null 2>&1 & echo $! > helper; echo early", {"early"}},
        // One that holds the pipe and ignores SIGTERM.
        {std::string(stubborn) + "cp stubborn helper; echo early", {"early"}},
        // What a background process writes soon after the program ended still arrives.
        {"(sleep 0.1; echo late; exec sleep 300) & echo $! > helper; echo early",
         {"early", "late"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        BuildSlot slot;
        RecordingEvents events;
        auto build = start(slot, shell(dir.path(), c.script), events);
        EXPECT_EQ(build.result(), "\"Build completed with exit status 0\"") << c.script;
        EXPECT_EQ(events.lines("stdout"), c.lines) << c.script;
        EXPECT_FALSE(slot.running());
        const pid_t helper = written_pid(dir / "helper");
        EXPECT_FALSE(alive(helper)) << c.script;
        ::kill(helper, SIGKILL);
        // Nothing is emitted once the action has returned.
        const auto count = events.payloads("build-log").size();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(events.payloads("build-log").size(), count);
    }
}

TEST(BuildRunner, AProcessThatLeftTheGroupCannotHoldTheBuildOpen) {
    // It started a session of its own, so it is not the build's to end; its pipe is no
    // longer read once the output's grace has passed.
    TempDir dir;
    BuildSlot slot;
    RecordingEvents events;
    auto build = start(slot,
                       shell(dir.path(),
                             "setsid sh -c 'echo $$ > escaped; while :; do echo tick; sleep 0.05; "
                             "done' & echo early"),
                       events);
    const pid_t escaped = written_pid(dir / "escaped");
    EXPECT_EQ(build.result(), "\"Build completed with exit status 0\"");
    EXPECT_FALSE(slot.running());
    const auto lines = events.lines("stdout");
    EXPECT_NE(std::ranges::find(lines, "early"), lines.end());
    const auto count = events.payloads("build-log").size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events.payloads("build-log").size(), count);
    ::kill(escaped, SIGKILL);
}

TEST(BuildRunner, TheExitPathEndsEveryBuildOfTheProcess) {
    TempDir dir;
    BuildSlot slot;
    RecordingEvents events;
    auto build =
        start(slot, shell(dir.path(), std::string(stubborn) + "echo started; sleep 60"), events);
    wait_for([&] { return events.lines("stdout").size() == 1; });
    const pid_t helper = written_pid(dir / "stubborn");
    kivo::app::run_termination_hooks();
    // The hooks return once the group is gone, SIGKILL included.
    EXPECT_FALSE(alive(helper));
    EXPECT_EQ(build.result(), "Build ended with signal: 15 (SIGTERM)");
    ::kill(helper, SIGKILL);
}

TEST(BuildRunner, AFailedStatusQueryStillEndsTheGroupAndItsForwarders) {
    // With SIGCHLD ignored the system reaps the program itself, so asking for its status
    // fails.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    TempDir dir;
    BuildSlot slot;
    RecordingEvents events;
    auto build = start(slot,
                       shell(dir.path(), "(while :; do echo tick; sleep 0.05; done) & "
                                         "echo $! > helper; sleep 0.2"),
                       events);
    EXPECT_EQ(build.result(), "No child processes (os error 10)");
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_FALSE(slot.running());
    const pid_t helper = written_pid(dir / "helper");
    EXPECT_FALSE(alive(helper));
    ::kill(helper, SIGKILL);
    const auto count = events.payloads("build-log").size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events.payloads("build-log").size(), count);
}

#ifdef KIVO_LAUNCHER
TEST(BuildRunner, ATerminationSignalToTheLauncherEndsTheBuildFirst) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir;
        fs::create_directories(dir / "project");
        const json action = {
            {"op", "build"},
            {"recipe",
             {{"directory", (dir / "project").string()},
              {"executable", "sh"},
              {"args", {"-c", std::string(stubborn) + "echo $$ > leader; sleep 300"}}}}};
        kivo::test::Child launcher({KIVO_LAUNCHER, "action", action.dump()},
                                   {"HOME=" + dir.path().string(),
                                    "XDG_DATA_HOME=" + (dir / "data").string(),
                                    "KIVO_LAUNCHER_REGISTRY=http://127.0.0.1:9"},
                                   dir / "launcher");
        const pid_t leader = written_pid(dir / "project/leader");
        const pid_t helper = written_pid(dir / "project/stubborn");
        ASSERT_TRUE(alive(leader) && alive(helper));
        ::kill(launcher.pid(), signal);
        for (int i = 0; i < 300 && launcher.running(); ++i)
            std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(launcher.running()) << "still running 30 s after " << signal;
        const int status = launcher.wait();
        // It ends by the signal it was sent, after the build's whole group.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_FALSE(alive(leader));
        wait_for([&] { return !alive(helper); });
        ::kill(helper, SIGKILL);
    }
}
#endif

}  // namespace
