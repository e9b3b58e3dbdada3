/*
 * Runs real programs through run_build and checks three things: the outcome it returns, the lines
 * RecordingEvents collected from stdout and stderr, and whether the BuildSlot is taken. A test
 * that needs a build in progress starts it on a std::async thread, waits for its first output line
 * and then acts on the slot from the test thread. The scripts are written so that this first line
 * also proves that the earlier steps of the script are done.
 */
#include "../support/files.hpp"
#include "../support/recording_events.hpp"
#include "../support/temp_dir.hpp"
#include "kivo_app/build_runner.hpp"

#include <gtest/gtest.h>

#include <signal.h>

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

// A success is dumped as JSON and so keeps its quotes, while an error is plain text. The expected
// strings below differ in the same way, so an error can't pass for a success with the same words.
std::string outcome(const kivo::app::Outcome<json>& result) {
    return result ? result->dump() : result.error().render();
}

// True while `pid` names a live process (a zombie has ended).
bool alive(pid_t pid) {
    // For a pid that no longer exists the open fails, text stays empty, no parenthesis is found
    // and the answer is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // search runs from the end. In "1234 (sleep) S 1" the last one is at index 11 and the state
    // letter at 13.
    const auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

// Polls for about five seconds, 500 rounds of 10 ms, then asks once more for the verdict. The
// fatal assertion leaves only this function: the calling test goes on after a timeout.
void wait_for(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(condition());
}

TEST(BuildRunner, ForwardsEachLineOfBothStreamsWithoutItsTerminator) {
    TempDir dir;
    BuildSlot slot;
    RecordingEvents events;
    // printf pads the 7 to 9000 digits, which gives 8999 zeros and a 7, so one line is far longer
    // than the others. The last line has no line end and must still arrive.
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

TEST(BuildRunner, ReportsHowTheProgramEndedAfterItsLastLine) {
    TempDir dir;
    struct Case {
        std::string script;
        std::string message;
    };
    // $$ is the shell's own pid, so the signal ends the program that was started and not a child
    // of it.
    const std::vector<Case> cases = {
        {"echo a; echo b; exit 2", "Build ended with exit status: 2"},
        {"echo a; echo b; kill -TERM $$", "Build ended with signal: 15 (SIGTERM)"},
        {"echo a; echo b; kill -KILL $$", "Build ended with signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        BuildSlot slot;
        RecordingEvents events;
        EXPECT_EQ(outcome(run_build(slot, shell(dir.path(), c.script), events)), c.message);
        EXPECT_EQ(events.lines("stdout"), (std::vector<std::string>{"a", "b"})) << c.script;
    }
}

TEST(BuildRunner, RefusesABadRecipeBeforeStartingAnything) {
    TempDir dir;
    write_text(dir / "file", "");
    fs::create_directories(dir / "projects/game");
    // A bare name is looked up on PATH only, never in the project folder.
    write_text(dir / "local-tool", "#!/bin/sh\ntouch ran\n");
    // With the execute bit set, a lookup in the project folder would succeed and leave the file
    // "ran" behind.
    fs::permissions(dir / "local-tool", fs::perms::owner_all);
    struct Case {
        Recipe recipe;
        std::string message;
    };
    // Starts from a recipe that would run and changes one field, so each case has a single reason
    // to be refused.
    auto with = [&](auto change) {
        Recipe recipe = shell(dir.path(), "exit 0");
        change(recipe);
        return recipe;
    };
    // An executable of blanks counts as not entered, but " sh" is looked up with its space and not
    // found.
    const std::vector<Case> cases = {
        {with([](Recipe& r) { r.directory = "projects/game"; }), "Choose a project folder"},
        {with([&](Recipe& r) { r.directory = (dir / "file").string(); }),
         "Choose a project folder"},
        {with([&](Recipe& r) { r.directory = (dir / "missing").string(); }),
         "Choose a project folder"},
        {with([](Recipe& r) { r.executable = "  \t "; }), "Enter a build executable"},
        {with([](Recipe& r) { r.executable = "no-such-build-tool"; }),
         "No such file or directory (os error 2)"},
        {with([](Recipe& r) { r.executable = " sh"; }), "No such file or directory (os error 2)"},
        {with([](Recipe& r) { r.executable = "local-tool"; }),
         "No such file or directory (os error 2)"},
    };
    const auto here = fs::current_path();
    // From here "projects/game" names a folder that exists, so it is refused for being relative.
    // The working directory belongs to the whole process; the loop uses only non-fatal checks so
    // that the line restoring it is reached.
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
    // Without arguments env prints its own environment, one NAME=value a line.
    recipe.executable = "env";
    ASSERT_EQ(outcome(run_build(slot, recipe, events)), "\"Build completed with exit status 0\"");
    std::set<std::string> names;
    std::string seen_path;
    for (const auto& line : events.lines("stdout")) {
        names.insert(line.substr(0, line.find('=')));
        if (line.starts_with("PATH="))
            seen_path = line.substr(5);
    }
    // TMPDIR and USER are allowed but not demanded, since the test doesn't set them. LANG and HOME
    // are set above and must come through.
    for (const auto& name : names)
        EXPECT_TRUE(name == "HOME" || name == "TMPDIR" || name == "LANG" || name == "USER" ||
                    name == "PATH")
            << name;
    EXPECT_TRUE(names.contains("LANG") && names.contains("HOME"));
    EXPECT_EQ(seen_path, "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin:/home/dev/.nimble/bin");
}

TEST(BuildRunner, CancelKillsTheProgramAndEverythingItStartedInItsGroup) {
    TempDir dir;
    BuildSlot slot;
    RecordingEvents events;
    EXPECT_EQ(kivo::app::cancel_build(slot), json(nullptr)) << "nothing runs: nothing happens";

    // The thread uses dir, slot and events by reference. The future is declared after them, so it
    // is destroyed first and its destructor waits for the build, even when an assertion ends the
    // test early.
    auto build = std::async(std::launch::async, [&] {
        return run_build(slot, shell(dir.path(), "sleep 60 & echo $! > helper; echo started; wait"),
                         events);
    });
    // The script writes the helper's pid before it prints "started", so the file is complete once
    // this line has arrived.
    wait_for([&] { return events.lines("stdout").size() == 1; });
    std::ifstream helper_file(dir / "helper");
    pid_t helper = 0;
    helper_file >> helper;
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(alive(helper));
    ASSERT_TRUE(slot.running());

    // A second build is refused at once, even one that could never start.
    Recipe invalid;
    EXPECT_EQ(outcome(run_build(slot, invalid, events)), "Another build is running");

    EXPECT_EQ(kivo::app::cancel_build(slot), json(nullptr));
    EXPECT_EQ(outcome(build.get()), "Build ended with signal: 9 (SIGKILL)");
    EXPECT_FALSE(slot.running());
    // Killing the helper and the end of the build are separate events, so its death is polled for.
    wait_for([&] { return !alive(helper); });
}

TEST(BuildRunner, APipeHeldOpenByABackgroundProcessKeepsTheActionButFreesTheSlot) {
    TempDir dir;
    BuildSlot slot;
    RecordingEvents events;
    auto build = std::async(std::launch::async, [&] {
        return run_build(slot, shell(dir.path(), "(sleep 1; echo late) & echo early"), events);
    });
    wait_for([&] { return events.lines("stdout").size() == 1; });
    // The shell exits right after "early", but its background child keeps stdout open for a
    // second. The slot follows the shell; run_build returns only after the pipe has closed and
    // "late" is delivered.
    wait_for([&] { return !slot.running(); });
    EXPECT_EQ(build.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(outcome(build.get()), "\"Build completed with exit status 0\"");
    EXPECT_EQ(events.lines("stdout"), (std::vector<std::string>{"early", "late"}));
}

TEST(BuildRunner, TheExitPathKillsARunningBuild) {
    TempDir dir;
    BuildSlot slot;
    RecordingEvents events;
    auto build = std::async(std::launch::async, [&] {
        return run_build(slot, shell(dir.path(), "echo started; sleep 60"), events);
    });
    wait_for([&] { return events.lines("stdout").size() == 1; });
    // Takes no slot, unlike cancel_build, so it has to find the running build by itself.
    kivo::app::cancel_running_builds();
    EXPECT_EQ(outcome(build.get()), "Build ended with signal: 9 (SIGKILL)");
}

}  // namespace
