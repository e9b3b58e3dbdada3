#include "../../support/launcher.hpp"
#include "../../support/process.hpp"
#include "../../support/seeded_registry.hpp"
#include "../../support/throttled_registry.hpp"
#include "../../support/untouched_library.hpp"
#include "kivo/launch.hpp"
#include "kivo/library.hpp"
#include "kivo/sys.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Launcher processes installing into one home at the same time, or dying half-way through an
// install. The processes are the shipped launcher (KIVO_LAUNCHER) and the same front end with
// the test fail-points switched on (KIVO_FAILPOINT_LAUNCHER), against the seeded development
// registry.
namespace {

namespace fs = std::filesystem;
using kivo::test::Child;
using kivo::test::Launcher;
using kivo::test::SeededRegistry;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view drift = "copperleaf/drift-lane";

json install_action(std::string_view selector) {
    return {{"op", "install"}, {"project", drift}, {"version", selector}, {"pin", false}};
}

bool succeeded(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class InstallProcesses : public testing::Test {
  protected:
    static void SetUpTestSuite() { registry = std::make_unique<SeededRegistry>(KIVO_DEVREGISTRY); }
    static void TearDownTestSuite() { registry.reset(); }
    static inline std::unique_ptr<SeededRegistry> registry;

    kivo::test::TempDir logs;
    int started = 0;

    // A launcher process of `home` running `action`, with `settings` added to its environment.
    std::unique_ptr<Child> start(const Launcher& home, const char* program, const json& action,
                                 const std::vector<std::string>& settings = {}) {
        auto environment = home.environment();
        environment.insert(environment.end(), settings.begin(), settings.end());
        return std::make_unique<Child>(std::vector<std::string>{program, "action", action.dump()},
                                       environment,
                                       logs / ("process-" + std::to_string(++started)));
    }

    // The entries of every install directory of `home`'s library whose names start with
    // `prefix`.
    static std::vector<fs::path> install_entries(const Launcher& home, std::string_view prefix) {
        std::vector<fs::path> found;
        const fs::path installs = home.library_folder() / "installs";
        if (!fs::exists(installs))
            return found;
        for (const auto& directory : fs::directory_iterator(installs))
            for (const auto& entry : fs::directory_iterator(directory.path()))
                if (entry.path().filename().string().starts_with(prefix))
                    found.push_back(entry.path());
        return found;
    }

    // Every "ready-" directory holds the tree checksum of its "app", and it still matches.
    static void expect_complete_installs(const Launcher& home) {
        for (const fs::path& ready : install_entries(home, "ready-")) {
            const auto recorded = kivo::sys::read_file(ready / "checksum");
            ASSERT_TRUE(recorded) << ready << ": " << recorded.error().display();
            const auto actual = kivo::launch::app_tree_checksum(ready / "app");
            ASSERT_TRUE(actual) << ready << ": " << actual.error().display();
            EXPECT_EQ(*recorded, *actual) << ready;
        }
    }

    // The inventory file as another process finds it, decoded.
    static kivo::library::Inventory saved_inventory(const Launcher& home) {
        const auto text = kivo::sys::read_file(home.library_folder() / "inventory.json");
        EXPECT_TRUE(text) << text.error().display();
        const auto inventory = kivo::library::decode_inventory(text.value_or(""));
        EXPECT_TRUE(inventory) << inventory.error().display();
        return inventory.value_or(kivo::library::Inventory());
    }
};

TEST_F(InstallProcesses, TwoProcessesInstallingIntoOneLibraryTakeTurns) {
    Launcher home(registry->base());

    // The first stops inside its locked section: its archive is unpacked and published, its
    // inventory read but not yet saved.
    auto first = start(home, KIVO_FAILPOINT_LAUNCHER, install_action("1.0.0"),
                       {"KIVO_TEST_STOP_AT=library.saving"});
    const int stopped = first->wait_stopped();
    ASSERT_TRUE(WIFSTOPPED(stopped)) << first->errors();

    // The second, the shipped launcher (which ignores the test settings), waits for the lock.
    auto second =
        start(home, KIVO_LAUNCHER, install_action("beta"), {"KIVO_TEST_KILL_AT=unpack.extracted"});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!kivo::test::waiting_for_lock(second->pid(), home.data() / "library.lock")) {
        ASSERT_TRUE(second->running()) << "did not wait for the first: " << second->errors();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never waited for the lock";
        std::this_thread::sleep_for(10ms);
    }

    ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
    const int first_status = first->wait();
    const int second_status = second->wait();
    ASSERT_TRUE(succeeded(first_status)) << first->errors();
    ASSERT_TRUE(succeeded(second_status)) << second->errors();
    EXPECT_EQ(json::parse(first->output())["version"], "1.0.0");
    const json beta = json::parse(second->output());
    EXPECT_EQ(beta["version"], "1.1.0");

    // Had the second not waited, the first would have saved over its inventory entry.
    const auto inventory = saved_inventory(home);
    ASSERT_EQ(inventory.size(), 2u);
    EXPECT_FALSE(inventory.at("copperleaf/drift-lane@1.0.0").active);
    EXPECT_EQ(inventory.at("copperleaf/drift-lane@1.0.0").channel, "stable");
    EXPECT_TRUE(inventory.at("copperleaf/drift-lane@1.1.0").active);
    EXPECT_EQ(inventory.at("copperleaf/drift-lane@1.1.0").channel, "beta");
    EXPECT_EQ(home.stored(drift), beta);
    EXPECT_TRUE(install_entries(home, "kivo-stage-").empty());
    expect_complete_installs(home);
    for (const auto& entry : fs::directory_iterator(home.library_folder()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
}

// A step where an install can die, whether it leaves its staging directory behind, and
// whether the new version is in the saved inventory by then.
struct Cut {
    const char* step;
    bool staging_left;
    bool recorded;
};

TEST_F(InstallProcesses, AnInstallKilledAtAnyStepLeavesALibraryTheNextInstallCompletes) {
    const Cut cuts[] = {
        {"unpack.extracted", true, false},
        {"unpack.checksum_written", true, false},
        {"unpack.renamed", false, false},
        {"library.saving", false, false},
        {"durable.renaming:inventory.json", false, false},
        {"library.saved", false, true},
        {"install.activated", false, true},
        {"install.recorded", false, true},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.step);
        Launcher home(registry->base());
        home.install(drift, "1.0.0");

        auto update = start(home, KIVO_FAILPOINT_LAUNCHER, install_action("beta"),
                            {"KIVO_TEST_KILL_AT=" + std::string(cut.step)});
        const int status = update->wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the step was never reached: " << update->errors();

        const auto inventory = saved_inventory(home);
        EXPECT_TRUE(inventory.contains("copperleaf/drift-lane@1.0.0"));
        EXPECT_EQ(inventory.contains("copperleaf/drift-lane@1.1.0"), cut.recorded);
        EXPECT_EQ(install_entries(home, "kivo-stage-").empty(), !cut.staging_left);
        expect_complete_installs(home);

        // The next install clears what the dead one left and plays.
        const json again = home.install(drift, "beta");
        EXPECT_EQ(again["version"], "1.1.0");
        EXPECT_TRUE(install_entries(home, "kivo-stage-").empty());
        expect_complete_installs(home);
        // Killed once the entry was recorded, the update was whole: the next one finds it up
        // to date and answers the stored entry so marked.
        json entry = again;
        EXPECT_EQ(entry.erase("up_to_date") == 1, cut.step == std::string_view("install.recorded"));
        entry.erase("message");
        EXPECT_EQ(home.stored(drift), entry);
        const auto played = home.run({{"op", "play_local"}, {"project", drift}});
        ASSERT_TRUE(played) << played.error().render();
        EXPECT_EQ(home.desktop.opened, std::vector<fs::path>{again["path"].get<std::string>()});
    }
}

TEST_F(InstallProcesses, ARepairKilledAtAnyStepLeavesOneWholeTreeAndTheNextRepairCompletes) {
    const struct {
        const char* step;
        bool swapped;
    } cuts[] = {{"repair.checked", false}, {"repair.swapped", true}};
    const json repair{{"op", "repair"}, {"project", drift}, {"version", "1.0.0"}};
    const json play{{"op", "play_local"}, {"project", drift}};
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.step);
        Launcher home(registry->base());
        const json entry = home.install(drift, "1.0.0");
        const fs::path bundle = entry["path"].get<std::string>();
        std::ofstream(bundle / "drift-lane", std::ios::app) << "tampered";

        auto dying = start(home, KIVO_FAILPOINT_LAUNCHER, repair,
                           {"KIVO_TEST_KILL_AT=" + std::string(cut.step)});
        const int status = dying->wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the step was never reached: " << dying->errors();
        // The staging directory holds the fresh tree before the swap and the damaged one
        // after it; the bundle's own directory is whole either way.
        EXPECT_EQ(install_entries(home, "kivo-stage-").size(), 1u);
        EXPECT_EQ(home.run(play).has_value(), cut.swapped);

        const auto again = home.run(repair);
        ASSERT_TRUE(again) << again.error().render();
        EXPECT_EQ((*again)["differed"], cut.swapped ? json::array() : json::array({"drift-lane"}));
        EXPECT_TRUE(install_entries(home, "kivo-stage-").empty());
        expect_complete_installs(home);
        EXPECT_TRUE(home.run(play).has_value());
        EXPECT_EQ(home.stored(drift), entry);
    }
}

// A step where an uninstall can die, and whether the entry is gone from the saved inventory
// by then (its folder then names no entry).
struct UninstallCut {
    const char* step;
    bool removed;
};

TEST_F(InstallProcesses, AnUninstallKilledAtAnyStepLeavesNothingTheNextActionKeeps) {
    const UninstallCut cuts[] = {
        {"library.saving", false},
        {"durable.renaming:inventory.json", false},
        {"library.saved", true},
        {"library.deleting", true},
    };
    const json uninstall = {{"op", "uninstall"}, {"project", drift}, {"version", "1.0.0"}};
    for (const UninstallCut& cut : cuts) {
        SCOPED_TRACE(cut.step);
        Launcher home(registry->base());
        const std::string path = home.install(drift, "1.0.0")["path"].get<std::string>();
        const fs::path folder = fs::path(path).parent_path().parent_path();

        auto removal = start(home, KIVO_FAILPOINT_LAUNCHER, uninstall,
                             {"KIVO_TEST_KILL_AT=" + std::string(cut.step)});
        const int status = removal->wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the step was never reached: " << removal->errors();
        EXPECT_EQ(saved_inventory(home).contains("copperleaf/drift-lane@1.0.0"), !cut.removed);

        // The next library action reclaims what the dead one left, and only that.
        ASSERT_TRUE(home.run({{"op", "library"}}));
        EXPECT_EQ(fs::exists(folder), !cut.removed);
        for (const auto& entry : fs::directory_iterator(home.library_folder()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
        expect_complete_installs(home);

        // Whatever was left, the game can be removed, installed again and played.
        if (!cut.removed) {
            ASSERT_TRUE(home.run(uninstall));
        }
        EXPECT_FALSE(fs::exists(folder));
        const json again = home.install(drift, "1.0.0");
        expect_complete_installs(home);
        const auto played = home.run({{"op", "play_local"}, {"project", drift}});
        ASSERT_TRUE(played) << played.error().render();
    }
}

// Waits for `child` to end, at most `limit` (a hang, not a speed, is what this catches).
std::optional<int> end_of(Child& child, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (child.running()) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return child.wait();
}

bool ended_by(const std::optional<int>& status, int signal) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

// The last line a headless launcher wrote to standard error.
std::string last_line(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return "";
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

// An interrupt or a termination signal during an install cancels it before the process ends
// by that signal: mid-transfer, the install has unwound (its place in the queue is given up
// last, once the lock is free) before the process dies; waiting for another process's library
// lock, the waiting thread does not keep the process alive either.
TEST_F(InstallProcesses, AnInterruptOrTerminationCancelsTheInstallBeforeTheProcessEnds) {
    const json slow_install{
        {"op", "install"}, {"project", "slow/game"}, {"version", "stable"}, {"pin", false}};
    // A shell that starts the tests in the background ignores SIGINT for them, and the
    // launcher keeps a signal it was started with ignored: give it the default.
    ::signal(SIGINT, SIG_DFL);
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        // Unhindered, the transfer would take half a minute.
        kivo::test::ThrottledRegistry slow(1 << 20, 32 * 1024);
        Launcher home(slow.base());
        auto child = start(home, KIVO_LAUNCHER, slow_install);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (slow.sent() == 0) {
            ASSERT_TRUE(child->running()) << child->errors();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no transfer began";
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(::kill(child->pid(), signal), 0);
        const auto status = end_of(*child);
        ASSERT_TRUE(ended_by(status, signal)) << child->errors();
        EXPECT_LT(slow.sent(), slow.archive.size()) << "the transfer went on";
        EXPECT_EQ(child->output(), "");
        EXPECT_EQ(json::parse(last_line(child->errors())),
                  (json{{"event", "install-queue"}, {"payload", json::array()}}))
            << child->errors();
        kivo::test::expect_untouched_library(home, "slow/game");
    }

    kivo::test::ThrottledRegistry slow(1 << 20);
    Launcher home(slow.base());
    kivo::test::OtherProcessLock other(home.data() / "library.lock");
    auto child = start(home, KIVO_LAUNCHER, slow_install);
    ASSERT_TRUE(kivo::test::comes_to_wait_for_lock(home.data() / "library.lock", 1, child->pid()))
        << child->errors();
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    ASSERT_TRUE(ended_by(end_of(*child), SIGTERM)) << child->errors();
    // It gave up its place in line: the other holder still has the lock, nothing was fetched.
    EXPECT_FALSE(kivo::test::OtherProcessLock::free((home.data() / "library.lock").string()));
    EXPECT_EQ(slow.sent(), 0u);
    other.release();
    kivo::test::expect_untouched_library(home, "slow/game");
}

// Whichever request the registry holds unanswered, a termination signal ends it and the
// install unwinds (its place in the queue given up last) before the process ends: it never
// waits out the limit the signal gives installs to unwind.
TEST_F(InstallProcesses, ATerminationEndsTheInstallWhicheverRequestTheRegistryHolds) {
    using Request = kivo::test::ThrottledRegistry::Request;
    const json slow_install{
        {"op", "install"}, {"project", "slow/game"}, {"version", "stable"}, {"pin", false}};
    struct Case {
        const char* name;
        Request held;
        bool legacy = false;
        int pieces = 0;
    };
    for (const Case held :
         {Case{"release document", Request::release},
          Case{"legacy descriptor", Request::descriptor, true},
          Case{"signing policy", Request::policy}, Case{"artifact", Request::artifact},
          Case{"part", Request::part, false, 2}, Case{"receipt", Request::receipt}}) {
        SCOPED_TRACE(held.name);
        kivo::test::ThrottledRegistry holding(64 * 1024, 0, held.pieces);
        if (held.legacy)
            holding.serve_legacy();
        holding.hold(held.held);
        Launcher home(holding.base());
        auto child = start(home, KIVO_LAUNCHER, slow_install);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (holding.holding() == 0) {
            ASSERT_TRUE(child->running()) << child->errors();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the request never came";
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
        ASSERT_TRUE(ended_by(end_of(*child), SIGTERM)) << child->errors();
        EXPECT_EQ(child->output(), "");
        EXPECT_EQ(json::parse(last_line(child->errors())),
                  (json{{"event", "install-queue"}, {"payload", json::array()}}))
            << child->errors();
        kivo::test::expect_untouched_library(home, "slow/game");
    }
}

}  // namespace
