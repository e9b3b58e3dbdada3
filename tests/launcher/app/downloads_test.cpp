/*
 * Drives a launcher against a local test registry to pin down how installs and repairs are
 * cancelled, how they queue for the library, and which settings are kept or refused. The cancel
 * tests run the install on a second thread, wait until it has visibly reached the wanted point,
 * and send the cancel from the test thread. That point comes from a failpoint handler, a slow
 * transfer rate or a request the registry leaves unanswered. The handler and the test share three
 * atomics, so one step can be held at a time. The settings tests write a value, try bad ones and
 * read the value back.
 */
#include "../../support/folders.hpp"
#include "../../support/launcher.hpp"
#include "../../support/process.hpp"
#include "../../support/throttled_registry.hpp"
#include "../../support/untouched_library.hpp"
#include "kivo/failpoint.hpp"
#include "kivo_app/store/launcher_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using kivo::test::expect_untouched_library;
using kivo::test::Launcher;
using kivo::test::ThrottledRegistry;
using nlohmann::json;
using namespace std::chrono_literals;

// Also the title a waiting install shows while the launcher does not know the game yet; once it is
// installing, the title is "Slow Game".
constexpr std::string_view game = "slow/game";

// Asks for the moving name "stable", which stays the version shown for this install in the
// downloads list and in the queue event. A cancel that gives a version is matched against installs
// listed this way.
json install_action() {
    return {{"op", "install"}, {"project", game}, {"version", "stable"}, {"pin", false}};
}

// Holds the install at one named step until the test lets it go.
std::atomic<const char*> held_step{nullptr};
// Set by the held thread and read by the test: true means the install stands at the step and has
// not gone past it.
std::atomic<bool> reached{false};
// Set by the test to free the held thread, which polls it every millisecond.
std::atomic<bool> let_go{false};

// Runs on whichever thread passes a failpoint, so it shares nothing but atomics with the test.
void hold_at(std::string_view step) {
    const char* wanted = held_step.load();
    // The order of the three checks matters. The name is compared before the exchange, so passing
    // another step does not mark the wanted one as reached. The exchange lets just the first
    // arrival through to the wait; a later pass of the same step finds true and returns at once.
    if (wanted == nullptr || step != wanted || reached.exchange(true))
        return;
    while (!let_go)
        std::this_thread::sleep_for(1ms);
}

// Scope of one hold. It writes the file-wide atomics, so two of these must not be alive at the
// same time.
struct HeldStep {
    explicit HeldStep(const char* step) {
        // The state is reset before the handler goes in. With the handler first, a step could be
        // checked against the flags left by the previous hold, and a stale let_go would send it
        // straight through.
        held_step = step;
        reached = false;
        let_go = false;
        kivo::set_failpoint_handler_for_testing(hold_at);
    }
    ~HeldStep() {
        // Frees a thread that may still be waiting before the handler and the step name are taken
        // away; without it that thread would poll for ever.
        let_go = true;
        kivo::set_failpoint_handler_for_testing(nullptr);
        held_step = nullptr;
    }
};

// Polls on the calling thread, so the condition must read only what the install thread may change
// at the same time, such as atomics or locked state. The condition is tried at least once, even
// with a limit of zero. False means it was still unmet once the limit had passed.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
    // The steady clock keeps the limit right when the system time is changed during a run.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One row of the cancel test: where the install should be when the cancel arrives.
struct Phase {
    const char* name;
    // The step the install is held at; none: the download itself is slow.
    const char* step;
};

TEST(CancelInstall, InEveryPhaseLeavesTheLibraryTheCacheAndTheLockAsTheyWere) {
    for (const Phase phase :
         {Phase{"download", nullptr}, Phase{"verify", "download.verifying"},
          Phase{"unpack", "unpack.unpacking"}, Phase{"check", "launch.checking"}}) {
        // Names the phase in a failure message, since the four rounds share the same assertions.
        SCOPED_TRACE(phase.name);
        // Slow enough that an unheld download would take half a minute.
        ThrottledRegistry registry(1 << 20, phase.step ? 0 : 32 * 1024);
        // Each round has its own registry and launcher, so nothing installed or cached in one
        // phase can help the next.
        Launcher launcher(registry.base());
        std::optional<HeldStep> held;
        // The handler has to be in place before the install starts, or the install could run past
        // the step unseen.
        if (phase.step)
            held.emplace(phase.step);
        // The launch::async policy is needed: a deferred task would not start before get(), and
        // the wait below would run out.
        auto running =
            std::async(std::launch::async, [&] { return launcher.run(install_action()); });
        // Makes the cancel land inside the phase. Sent any earlier, it could find no install under
        // way, or stop one that had not got as far as the step being tested.
        ASSERT_TRUE(eventually([&] { return phase.step ? reached.load() : registry.sent() > 0; }));

        // The cancel is answered while the install is still held, so it cannot be waiting for the
        // install to end. Letting go comes after it: in the other order the install could finish
        // before the cancel was sent.
        EXPECT_EQ(launcher.run({{"op", "cancel_install"}, {"project", game}}), json(nullptr));
        if (held)
            let_go = true;
        // Joins the install thread, so the checks below look at a launcher in which nothing is
        // still being undone.
        const auto outcome = running.get();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().render(), "Install cancelled");
        EXPECT_EQ(outcome.error().kind(), kivo::FailureKind::cancelled);
        // Counted only for the phase in which the cancel lands in the transfer itself. At 32 KiB
        // per second the 1 MiB archive needs 32 seconds, so fewer bytes than its size shows that
        // sending stopped early.
        if (!phase.step) {
            EXPECT_LT(registry.sent(), registry.archive.size()) << "the transfer went on";
        }
        // Takes the handler out before the launcher is used again. Resetting an empty optional
        // does nothing, so the download phase needs no branch here.
        held.reset();
        expect_untouched_library(launcher, game);
        // A cancelled install leaves the list altogether; it does not stay behind as a failed
        // entry.
        EXPECT_EQ(launcher.run({{"op", "downloads"}}), json::array());
    }
}

// Every request of an install or a repair, held unanswered by the registry (where it would
// otherwise hold the library for three attempts of two minutes), ends with the cancel.
TEST(CancelInstall, EndsTheInstallOrRepairWhicheverRequestTheRegistryHolds) {
    using Request = ThrottledRegistry::Request;
    // The members are filled by position, so {"part", Request::part, false, 2} means not legacy,
    // in two pieces, and an install instead of a repair. A new member belongs at the end, or the
    // existing rows change their meaning.
    struct Case {
        const char* name;
        Request held;
        bool legacy = false;
        int pieces = 0;
        bool repair = false;
    };
    // The rows marked legacy call serve_legacy() before the launcher is used. The descriptor rows
    // need it, and so does the repair's release document, while both signing policy rows leave it
    // off.
    for (const Case held :
         {Case{"release document", Request::release},
          Case{"legacy descriptor", Request::descriptor, true},
          Case{"signing policy", Request::policy}, Case{"artifact", Request::artifact},
          Case{"part", Request::part, false, 2}, Case{"receipt", Request::receipt},
          Case{"repair's release document", Request::release, true, 0, true},
          Case{"repair's descriptor", Request::descriptor, true, 0, true},
          Case{"repair's signing policy", Request::policy, false, 0, true}}) {
        SCOPED_TRACE(held.name);
        ThrottledRegistry registry(64 * 1024, 0, held.pieces);
        if (held.legacy)
            registry.serve_legacy();
        Launcher launcher(registry.base());
        json action = install_action();
        // A repair needs something installed, so a full install runs first, while the registry
        // still answers everything.
        if (held.repair) {
            ASSERT_TRUE(launcher.run(install_action()).has_value());
            // Without the archive in the cache, a repair asks the registry again.
            fs::remove_all(*kivo::cache::root(kivo::test::home_folders()) / "archives");
            // The setup install asked for "stable"; the repair names the exact version 2.0.0.
            action = {{"op", "repair"}, {"project", game}, {"version", "2.0.0"}};
        }
        // Must follow the setup install above. Held any earlier, that install would stop on the
        // same request and the repair would not be reached.
        registry.hold(held.held);
        auto running = std::async(std::launch::async, [&] { return launcher.run(action); });
        // A request counted as held has arrived at the registry, so the cancel meets an operation
        // that is waiting for an answer and not one still on its way there.
        ASSERT_TRUE(eventually([&] { return registry.holding() > 0; }));

        EXPECT_EQ(launcher.run({{"op", "cancel_install"}, {"project", game}}), json(nullptr));
        // A bound for a hang only: far below the held request's own time-out.
        if (running.wait_for(30s) != std::future_status::ready) {
            // Lets the request finish so that get() below returns soon instead of sitting out the
            // time-outs. The failure is recorded without leaving the test, because the install
            // thread still has to be joined.
            registry.release_held();
            ADD_FAILURE() << "the cancel did not end the held request";
        }
        const auto outcome = running.get();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().render(), "Install cancelled");
        EXPECT_EQ(outcome.error().kind(), kivo::FailureKind::cancelled);
        EXPECT_EQ(launcher.run({{"op", "downloads"}}), json::array());
        // The two kinds end differently: a cancelled install must leave no game behind, while a
        // cancelled repair must keep the one it started from.
        if (!held.repair) {
            expect_untouched_library(launcher, game);
            continue;
        }
        // Still the single game that the setup installed, neither removed nor listed twice.
        EXPECT_EQ(launcher.inventory().size(), 1u);
        // Searches the whole tree, since a staging folder could lie at any depth below the
        // library.
        for (const auto& entry : fs::recursive_directory_iterator(launcher.library_folder()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("kivo-stage-"));
        // A cancelled repair must also give up the library lock, or the next operation would wait
        // for one that has already ended.
        ASSERT_TRUE(
            kivo::test::OtherProcessLock::free((launcher.data() / "library.lock").string()));
        // Beyond being listed, the game has to start from disk, which would fail if the repair had
        // taken away files before it was stopped.
        EXPECT_TRUE(launcher.run({{"op", "play_local"}, {"project", game}}).has_value());
    }
}

// A cancel without an install is an error and not a silent null, so a caller can tell it from one
// that stopped something.
TEST(CancelInstall, NothingToCancelIsSaid) {
    ThrottledRegistry registry(1024);
    Launcher launcher(registry.base());
    const auto answer = launcher.run({{"op", "cancel_install"}, {"project", game}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().render(), "No install of this game is under way");
}

TEST(CancelInstall, AnIncrementalInstallStartedAgainFetchesOnlyThePiecesItHadNotFinished) {
    // Four pieces at 256 KiB per second: 1 MiB takes about four seconds, which leaves time to
    // cancel between the third request and the end.
    ThrottledRegistry registry(1 << 20, 256 * 1024, 4);
    Launcher launcher(registry.base());
    auto running = std::async(std::launch::async, [&] { return launcher.run(install_action()); });
    // The third piece is asked for once the first two are verified and cached.
    ASSERT_TRUE(eventually([&] { return registry.fetched().size() >= 3; }));
    EXPECT_EQ(launcher.run({{"op", "cancel_install"}, {"project", game}}), json(nullptr));
    // The install is joined before the counts are copied, so no late request can slip in between
    // the two runs.
    ASSERT_FALSE(running.get().has_value());
    expect_untouched_library(launcher, game);
    const auto first = registry.fetched();

    // The second run needs no slow transfer, so the throttle is lifted.
    registry.set_rate(0);
    ASSERT_TRUE(launcher.run(install_action()).has_value());
    // Requests made by the second run alone: the registry's counts run on across both installs, so
    // the first run's count is taken off for each piece. A piece the first run did not ask for
    // counts in full.
    int again = 0;
    for (const auto& [piece, count] : registry.fetched())
        again += count - (first.contains(piece) ? first.at(piece) : 0);
    // Requests the first run began, including the one that was cut off, which is why one is
    // subtracted below. With pieces one to three asked for, this is 3 and the second run must
    // fetch 4 - (3 - 1) = 2: the third again and the fourth. Had the fourth been asked for
    // already, it would be 4 and only one fetch would remain.
    int completed = 0;
    for (const auto& [piece, count] : first)
        completed += count;
    // The piece cut off is fetched again, with the ones never asked for; none of the others.
    EXPECT_EQ(again, 4 - (completed - 1));
    // Both runs together asked for all four pieces, so the small number of repeated fetches does
    // not come from a piece being skipped.
    EXPECT_EQ(registry.fetched().size(), 4u);
}

TEST(InstallQueue, AWaitingInstallSaysWhatItWaitsForAndCanBeCancelledWhileItWaits) {
    ThrottledRegistry registry(1 << 20, 32 * 1024);
    Launcher launcher(registry.base());

    // Another launcher process holds the library: its game is unknown here.
    {
        // Taken through the launcher's own lock function, so the install below meets the real
        // lock. It is held to the end of this block, and the installs after the block need it
        // free.
        auto other = kivo::app::lock_launcher(launcher.data());
        ASSERT_TRUE(other.has_value());
        auto waiting =
            std::async(std::launch::async, [&] { return launcher.run(install_action()); });
        // The event is the sign that the install has begun to wait; a cancel before it could
        // arrive too early.
        ASSERT_TRUE(eventually([&] { return !launcher.events.payloads("install-queue").empty(); }));
        // The title is still the project name, because no release has been read for it. The
        // message speaks of "another install", as the holder is not known to this launcher.
        EXPECT_EQ(launcher.events.payloads("install-queue").back(),
                  (json::array({{{"message", "Waiting for another install to finish"},
                                 {"project", game},
                                 {"state", "waiting"},
                                 {"title", game},
                                 {"version", "stable"}}})));
        EXPECT_EQ(launcher.run({{"op", "cancel_install"}, {"project", game}}), json(nullptr));
        // The other lock is still held here, so the install can only have ended through the cancel
        // and not by getting its turn.
        const auto outcome = waiting.get();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().render(), "Install cancelled");
        EXPECT_EQ(outcome.error().kind(), kivo::FailureKind::cancelled);
        // Nothing was transferred while waiting: the library is locked before the archive is
        // fetched.
        EXPECT_EQ(registry.sent(), 0u);
    }

    // Within this launcher the line names the game that holds the library.
    auto first = std::async(std::launch::async, [&] { return launcher.run(install_action()); });
    // The first install must own the library before the second is started. Otherwise either could
    // win the lock, and the positions checked below would not be fixed.
    ASSERT_TRUE(eventually([&] { return registry.sent() > 0; }));
    auto second = std::async(std::launch::async, [&] {
        return launcher.run(
            {{"op", "install"}, {"project", game}, {"version", "2.0.0"}, {"pin", false}});
    });
    // Waits for the state as well as the count, since the second install may be listed before it
    // is known to be waiting. The size is checked before the index is used.
    ASSERT_TRUE(eventually([&] {
        const auto listed = launcher.run({{"op", "downloads"}});
        return listed && listed->size() == 2 && (*listed)[1]["state"] == "waiting";
    }));
    // Read again after the wait. The first install needs about 32 seconds at this rate, so it is
    // still running when these lines look at it.
    const json listed = *launcher.run({{"op", "downloads"}});
    EXPECT_EQ(listed[0]["state"], "installing");
    EXPECT_EQ(listed[0]["title"], "Slow Game");
    EXPECT_TRUE(listed[0]["message"].is_null());
    EXPECT_EQ(listed[1]["message"], "Waiting for Slow Game to finish");
    EXPECT_EQ(listed[1]["version"], "2.0.0");

    // With a version only the install asked for with it stops; the other goes on.
    EXPECT_EQ(launcher.run({{"op", "cancel_install"}, {"project", game}, {"version", "2.0.0"}}),
              json(nullptr));
    // Returns while the first install still holds the library, so the waiting one stopped without
    // getting its turn.
    EXPECT_EQ(second.get().error().render(), "Install cancelled");
    const json left = *launcher.run({{"op", "downloads"}});
    // Asserted and not just expected, because the lines after it read the first entry.
    ASSERT_EQ(left.size(), 1u) << left;
    EXPECT_EQ(left[0]["version"], "stable");
    EXPECT_EQ(left[0]["state"], "installing");
    // With no version given, the cancel applies to the install that is left, though it was asked
    // for as "stable".
    EXPECT_EQ(launcher.run({{"op", "cancel_install"}, {"project", game}}), json(nullptr));
    EXPECT_EQ(first.get().error().render(), "Install cancelled");
    expect_untouched_library(launcher, game);
}

TEST(Settings, ADownloadLimitIsKeptAndABadOneChangesNothing) {
    ThrottledRegistry registry(1024);
    Launcher launcher(registry.base());
    // On a fresh launcher the limit is null, which stands for no limit.
    EXPECT_EQ(launcher.run({{"op", "settings"}}),
              (json{{"auto_update", false}, {"download_limit", nullptr}}));
    EXPECT_EQ(launcher.run({{"op", "set_settings"}, {"download_limit", 2048}}),
              (json{{"auto_update", false}, {"download_limit", 2048}}));
    // All seven bad values get this same text, whether the type or the range is wrong.
    const std::string refused = "The download limit must be a whole number of KiB/s from 1 to "
                                "1048576, or null for no limit";
    // 0 and 1048577 lie one outside each end of the range, and 1.5 has the right type but is not
    // whole. "100" and true guard against a text or a boolean being turned into a number.
    for (const json& bad :
         {json(0), json(-5), json(1.5), json("100"), json(true), json(1048577), json::array({1})}) {
        SCOPED_TRACE(bad.dump());
        const auto answer = launcher.run({{"op", "set_settings"}, {"download_limit", bad}});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().render(), refused);
        EXPECT_EQ(answer.error().kind(), kivo::FailureKind::invalid_input);
    }
    // After seven refusals the earlier 2048 is still there, so a bad value neither clears the
    // limit nor puts it back to the default.
    EXPECT_EQ(launcher.run({{"op", "settings"}}),
              (json{{"auto_update", false}, {"download_limit", 2048}}));
    // A member it does not know, or none at all, leaves the limit as it is.
    EXPECT_EQ(launcher.run({{"op", "set_settings"}, {"theme", "dark"}}),
              (json{{"auto_update", false}, {"download_limit", 2048}}));
    // Null is a value of its own here and lifts the limit, unlike a missing member, which keeps
    // it.
    EXPECT_EQ(launcher.run({{"op", "set_settings"}, {"download_limit", nullptr}}),
              (json{{"auto_update", false}, {"download_limit", nullptr}}));
}

TEST(Settings, GamesAreUpdatedAutomaticallyOnlyOnceThePlayerSaysSo) {
    ThrottledRegistry registry(1024);
    Launcher launcher(registry.base());
    EXPECT_EQ(launcher.run({{"op", "settings"}})->at("auto_update"), false);
    EXPECT_EQ(launcher.run({{"op", "set_settings"}, {"auto_update", true}}),
              (json{{"auto_update", true}, {"download_limit", nullptr}}));
    // Null is refused here although it is allowed for the limit: this setting has no "unset" state
    // to return to. The number 1 is not read as true either.
    for (const json& bad : {json(1), json("yes"), json(nullptr)}) {
        SCOPED_TRACE(bad.dump());
        const auto answer = launcher.run({{"op", "set_settings"}, {"auto_update", bad}});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().render(), "\"auto_update\" must be true or false");
        EXPECT_EQ(answer.error().kind(), kivo::FailureKind::invalid_input);
    }
    // The limit and the choice are kept apart.
    EXPECT_EQ(launcher.run({{"op", "set_settings"}, {"download_limit", 64}}),
              (json{{"auto_update", true}, {"download_limit", 64}}));
}

TEST(Settings, EachGameRunsConfinedWithTheNetworkUntilThePlayerChangesItAndBadValuesChangeNothing) {
    ThrottledRegistry registry(1024);
    Launcher launcher(registry.base());
    const std::string project = "copperleaf/drift-lane";
    // Reads and writes go through the same operation: with no members it just reports. An empty
    // argument arrives as JSON null, which the first assignment turns into an object.
    const auto settings = [&](json members) {
        members["op"] = "game_settings";
        members["project"] = project;
        return launcher.run(members);
    };
    // Builds the complete reply, so a missing or an extra member fails the comparison as well as a
    // wrong value.
    const auto shown = [](bool network, std::string_view of, bool sandbox) {
        return json{{"arguments", json::array()},
                    {"environment", json::object()},
                    {"network", network},
                    {"project", of},
                    {"sandbox", sandbox}};
    };
    EXPECT_EQ(settings({}), shown(true, project, true));
    EXPECT_EQ(settings({{"network", false}}), shown(false, project, true));
    // The network stays off from the call before, which shows that setting one member does not put
    // the other back to its default.
    EXPECT_EQ(settings({{"sandbox", false}}), shown(false, project, false));
    // Number 0 and null are the likely mistakes for false, and each must be refused instead of
    // turning the network off.
    for (const auto& [bad, refused] :
         {std::pair{json{{"sandbox", "no"}}, "\"sandbox\" must be true or false"},
          std::pair{json{{"network", 0}}, "\"network\" must be true or false"},
          std::pair{json{{"network", nullptr}}, "\"network\" must be true or false"}}) {
        SCOPED_TRACE(bad.dump());
        const auto answer = settings(bad);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().render(), refused);
        EXPECT_EQ(answer.error().kind(), kivo::FailureKind::invalid_input);
    }
    // A name without a slash is refused before any settings are shown for it.
    const auto odd = launcher.run({{"op", "game_settings"}, {"project", "not a project"}});
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().render(), "Expected namespace/project");
    // Kept in the record store, for this game only.
    EXPECT_EQ(settings({}), shown(false, project, false));
    // A game that was not touched still shows the defaults, so the changes above did not leak into
    // it.
    EXPECT_EQ(launcher.run({{"op", "game_settings"}, {"project", "fernhill/kestrel"}}),
              shown(true, "fernhill/kestrel", true));
}

TEST(Settings, LaunchOptionsAreKeptPerGameAndBadOnesAreRefusedWithNothingStored) {
    ThrottledRegistry registry(1024);
    Launcher launcher(registry.base());
    const auto settings = [&](json members) {
        members["op"] = "game_settings";
        members["project"] = "copperleaf/drift-lane";
        return launcher.run(members);
    };
    // Arguments are a list of separate texts and must come back unchanged: the spaces, the shell
    // signs and the percent word are plain characters, and an empty argument counts as one.
    const json arguments = {"--laps", "3", "a b; $(rm -rf ~) %command%", ""};
    // A value may hold "=" or be empty; it is only in a name that "=" is refused.
    const json environment = {{"DRIFT_LANE_MODE", "night=on"}, {"LD_PRELOAD", ""}};
    auto kept = settings({{"arguments", arguments}, {"environment", environment}});
    ASSERT_TRUE(kept) << kept.error().render();
    EXPECT_EQ((*kept)["arguments"], arguments);
    EXPECT_EQ((*kept)["environment"], environment);
    EXPECT_EQ((*kept)["sandbox"], true);
    // One member changes alone; the other game has none.
    EXPECT_EQ((*settings({{"network", false}}))["arguments"], arguments);
    EXPECT_EQ(
        launcher.run({{"op", "game_settings"}, {"project", "fernhill/kestrel"}})->at("environment"),
        json::object());

    // The length is given because a string built from the literal alone would end at the NUL and
    // hold just "a".
    const std::string nul("a\0b", 3);
    // Makes the given number of variables with distinct valid names, V0, V1 and so on, so that the
    // count is the one thing that can be refused.
    const auto many = [](std::size_t count) {
        json out = json::object();
        for (std::size_t i = 0; i < count; ++i)
            out["V" + std::to_string(i)] = "x";
        return out;
    };
    // Only the first entry spells out std::pair: the type of the list is deduced from it, and the
    // bare braces that follow convert to that type.
    for (const auto& [bad, refused] : {
             // Each limit is passed by exactly one: 65 entries, 4097 bytes, 129 bytes in a name.
             // An empty name, a NUL and "=" have their own messages, so they must be told apart
             // before the general rule on letters, which would refuse them too. Letters means
             // ASCII letters: the accented name is refused.
             std::pair{json{{"arguments", "--laps 3"}}, "\"arguments\" must be a list of texts"},
             {json{{"arguments", {1}}}, "\"arguments\" must be a list of texts"},
             {json{{"arguments", {nul}}},
              "\"arguments\": an argument may not hold a NUL character"},
             {json{{"arguments", json(std::vector<std::string>(65, "x"))}},
              "\"arguments\" may hold at most 64 arguments"},
             {json{{"arguments", {std::string(4097, 'x')}}},
              "\"arguments\": an argument may hold at most 4096 bytes"},
             {json{{"environment", {"A=1"}}}, "\"environment\" must map names to texts"},
             {json{{"environment", {{"A", 1}}}}, "\"environment\" must map names to texts"},
             {json{{"environment", {{"", "x"}}}}, "\"environment\": a variable needs a name"},
             {json{{"environment", {{nul, "x"}}}},
              "\"environment\": a name may not hold a NUL character"},
             {json{{"environment", {{"A=B", "x"}}}}, "\"environment\": a name may not hold \"=\""},
             {json{{"environment", {{"1UP", "x"}}}},
              "\"environment\": a name holds letters, digits and \"_\" only, and does not start "
              "with a digit"},
             {json{{"environment", {{"MY-VAR", "x"}}}},
              "\"environment\": a name holds letters, digits and \"_\" only, and does not start "
              "with a digit"},
             {json{{"environment", {{"\xc3\xa9T\xc3\xa9", "x"}}}},
              "\"environment\": a name holds letters, digits and \"_\" only, and does not start "
              "with a digit"},
             {json{{"environment", {{std::string(129, 'A'), "x"}}}},
              "\"environment\": a name may hold at most 128 bytes"},
             {json{{"environment", {{"KIVO_PUBLISHER_KEY", "x"}}}},
              "\"environment\": KIVO_PUBLISHER_KEY holds a publisher's secret and is never given "
              "to a game"},
             {json{{"environment", {{"KIVO_LAUNCHER_REGISTRY", "x"}}}},
              "\"environment\": KIVO_LAUNCHER_REGISTRY is the launcher's own setting"},
             {json{{"environment", {{"HOME", "/"}}}},
              "\"environment\": the launcher sets HOME for the game itself"},
             {json{{"environment", {{"XDG_RUNTIME_DIR", "/tmp"}}}},
              "\"environment\": the launcher sets XDG_RUNTIME_DIR for the game itself"},
             {json{{"environment", {{"A", nul}}}},
              "\"environment\": the value of A may not hold a NUL character"},
             {json{{"environment", {{"A", std::string(4097, 'x')}}}},
              "\"environment\": the value of A may hold at most 4096 bytes"},
             {json{{"environment", many(65)}}, "\"environment\" may hold at most 64 variables"},
             // A good member beside a bad one is not stored either.
             {json{{"sandbox", false}, {"arguments", {nul}}},
              "\"arguments\": an argument may not hold a NUL character"},
         }) {
        SCOPED_TRACE(bad.dump());
        const auto answer = settings(bad);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().render(), refused);
        EXPECT_EQ(answer.error().kind(), kivo::FailureKind::invalid_input);
    }
    // The last bad call also asked for the sandbox to be off, so a sandbox that is still on shows
    // the whole call was checked before anything was stored.
    const auto unchanged = settings({});
    ASSERT_TRUE(unchanged);
    EXPECT_EQ((*unchanged)["arguments"], arguments);
    EXPECT_EQ((*unchanged)["environment"], environment);
    EXPECT_EQ((*unchanged)["sandbox"], true);
    // The limits themselves are allowed, and an empty list clears what was kept.
    EXPECT_TRUE(settings({{"arguments", json(std::vector<std::string>(64, std::string(4096, 'x')))},
                          {"environment", many(64)}}));
    const auto cleared = settings({{"arguments", json::array()}, {"environment", json::object()}});
    ASSERT_TRUE(cleared);
    EXPECT_EQ((*cleared)["arguments"], json::array());
}

TEST(Settings, TheDownloadLimitHoldsWithinTenPercentAndShowsInTheProgressSpeed) {
    // No rate is given for the registry, which leaves the launcher's own limit as the brake being
    // measured.
    ThrottledRegistry registry(1 << 20);
    Launcher launcher(registry.base());
    // In KiB per second, so the 1 MiB archive takes about four seconds, long enough for the speed
    // to settle.
    constexpr std::uint64_t limit = 256;
    ASSERT_TRUE(launcher.run({{"op", "set_settings"}, {"download_limit", limit}}).has_value());
    ASSERT_TRUE(launcher.run(install_action()).has_value());
    // The last download event wins, as the early ones cover too short a time to average well. If
    // no such event comes, the speed stays 0 and the lower bound fails.
    double speed = 0;
    for (const json& event : launcher.events.payloads("install-progress"))
        if (event["phase"] == "download")
            speed = event["bytes_per_second"].get<double>();
    // The setting is in KiB and the event in bytes: 256 * 1024 = 262144 bytes per second, so
    // speeds between about 235930 and 288358 pass.
    const double ratio = speed / static_cast<double>(limit * 1024);
    EXPECT_GT(ratio, 0.9) << speed;
    EXPECT_LT(ratio, 1.1) << speed;
}

}  // namespace
