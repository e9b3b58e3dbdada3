#include "../support/app_archive.hpp"
#include "../support/folders.hpp"
#include "../support/process.hpp"
#include "../support/small_file_system.hpp"
#include "../support/temp_dir.hpp"
#include "kivo/cache.hpp"
#include "kivo/failpoint.hpp"
#include "kivo/library.hpp"
#include "kivo/rollout.hpp"
#include "kivo/signing.hpp"
#include "kivo/sys.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

using kivo::Error;
using kivo::Folders;
using kivo::Result;
using kivo::library::Library;

TEST(CacheRoot, FollowsHomeAndNeedsIt) {
    {
        kivo::test::ScopedEnv home("HOME", "/home/player");
        EXPECT_EQ(*kivo::cache::root(kivo::test::home_folders()),
                  "/home/player/.cache/example.kivo.cli");
    }
    kivo::test::ScopedEnv home("HOME", nullptr);
    auto root = kivo::cache::root(kivo::test::home_folders());
    ASSERT_FALSE(root);
    EXPECT_TRUE(root.error().is<Error::Input>());
    EXPECT_EQ(root.error().display(), "HOME is required to cache releases");
}

// The base-directory rules: an absolute XDG variable wins, a relative or empty one is
// ignored for the default under HOME, and without HOME only absolute variables give a folder.
TEST(Folders, FollowTheBaseDirectoryRules) {
    using Variables = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Variables variables;
        std::optional<std::string> data, state, cache;
    };
    const Case cases[] = {
        {"defaults under HOME",
         {{"HOME", "/home/p"}},
         "/home/p/.local/share",
         "/home/p/.local/state",
         "/home/p/.cache"},
        {"absolute variables",
         {{"HOME", "/home/p"},
          {"XDG_DATA_HOME", "/d"},
          {"XDG_STATE_HOME", "/s"},
          {"XDG_CACHE_HOME", "/c"}},
         "/d",
         "/s",
         "/c"},
        {"relative variables are ignored",
         {{"HOME", "/home/p"},
          {"XDG_DATA_HOME", "d"},
          {"XDG_STATE_HOME", "./s"},
          {"XDG_CACHE_HOME", "~/c"}},
         "/home/p/.local/share",
         "/home/p/.local/state",
         "/home/p/.cache"},
        {"empty variables are ignored",
         {{"HOME", "/home/p"},
          {"XDG_DATA_HOME", ""},
          {"XDG_STATE_HOME", ""},
          {"XDG_CACHE_HOME", ""}},
         "/home/p/.local/share",
         "/home/p/.local/state",
         "/home/p/.cache"},
        {"one variable set",
         {{"HOME", "/home/p"}, {"XDG_STATE_HOME", "/s"}},
         "/home/p/.local/share",
         "/s",
         "/home/p/.cache"},
        {"no HOME, absolute variables",
         {{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}},
         "/d",
         std::nullopt,
         "/c"},
        {"no HOME at all", {}, std::nullopt, std::nullopt, std::nullopt},
        {"empty HOME", {{"HOME", ""}}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folders = Folders::from([&](const char* name) -> const char* {
            const auto found = c.variables.find(name);
            return found == c.variables.end() ? nullptr : found->second.c_str();
        });
        auto text = [](const std::optional<std::filesystem::path>& path) {
            return path ? std::optional<std::string>(path->string()) : std::nullopt;
        };
        EXPECT_EQ(text(folders.data), c.data);
        EXPECT_EQ(text(folders.state), c.state);
        EXPECT_EQ(text(folders.cache), c.cache);
    }
}

// What must not be lost stays out of the cache folder; only the archive cache lives there.
TEST(Folders, KeepTheLibraryAndPinsOutOfTheCacheFolder) {
    const auto folders = Folders::from([](const char* name) -> const char* {
        return std::string_view(name) == "HOME" ? "/home/p" : nullptr;
    });
    EXPECT_EQ(*kivo::cache::root(folders), "/home/p/.cache/example.kivo.cli");
    EXPECT_EQ(*kivo::cache::kept_root(folders), "/home/p/.local/share/example.kivo.cli");
    EXPECT_EQ(*kivo::cache::state_root(folders), "/home/p/.local/state/example.kivo.cli");
    EXPECT_EQ(*kivo::cache::previous_root(folders), "/home/p/.cache/example.kivo.cli");
    for (const auto& root : {kivo::cache::kept_root(Folders{}), kivo::cache::state_root(Folders{})})
        EXPECT_EQ(root.error().display(), "HOME is required to cache releases");
}

// What earlier versions left in the cache folder: a pinned, installed game, its project's
// pinned root and the installation id, all made by the real code with the old folders.
class PreviousLayout : public testing::Test {
  protected:
    static constexpr const char* base = "https://registry.kivo.example";
    static constexpr const char* project = "fernhill/kestrel";
    const std::string root = std::string(64, 'a');
    const std::string id = std::string(32, 'b');

    kivo::test::TempDir home;
    kivo::test::ScopedEnv home_env{"HOME", home.path().c_str()};
    std::filesystem::path old_root = home / ".cache/example.kivo.cli";
    std::filesystem::path kept = home / ".local/share/example.kivo.cli";

    static Folders folders() { return kivo::test::home_folders(); }
    // The folders as earlier versions had them: everything in the cache folder.
    Folders old_layout() const {
        Folders old = folders();
        old.data = old.state = home / ".cache";
        return old;
    }
    // Installs `version` into the library that `where` finds.
    static void install(const Folders& where, const std::string& version, bool pin) {
        const auto bytes =
            kivo::test::gzip(kivo::test::game_package("#!/bin/sh\n# " + version + "\n").finish());
        auto library = Library::open(where, base);
        ASSERT_TRUE(library) << library.error().display();
        ASSERT_TRUE(library->activate(kivo::test::release_of(project, version, bytes), bytes,
                                      "stable", pin));
    }
    void plant_previous() {
        install(old_layout(), "1.0.0", true);
        ASSERT_TRUE(kivo::signing::pin_trusted_root(old_layout(), base, project, root));
        std::ofstream(old_root / "installation-id") << id;
    }
    // The versions installed in the library at `where`, as "version[ pinned];".
    static std::string versions(const Folders& where) {
        auto library = Library::open(where, base);
        if (!library)
            return library.error().display();
        std::string out;
        for (const auto& [key, installed] : library->inventory())
            out += installed.version + (installed.pinned ? " pinned;" : ";");
        return out;
    }
    // The game plays from the new place with its pin, the root is still pinned, the id kept,
    // and nothing of it is left in the cache folder.
    void expect_moved() {
        auto library = Library::open(folders(), base);
        ASSERT_TRUE(library) << library.error().display();
        const auto installed = library->lookup(project);
        ASSERT_TRUE(installed) << installed.error().display();
        EXPECT_TRUE(installed->pinned);
        EXPECT_TRUE(kivo::path_within(installed->path, kept / "libraries")) << installed->path;
        const kivo::launch::Opener opener = [](const kivo::launch::Launchable&) -> Result<int> {
            return 0;
        };
        EXPECT_TRUE(library->play(project, opener));
        const auto pin = kivo::signing::pin_path(folders(), base, project);
        EXPECT_EQ(kivo::sys::read_file(*pin).value_or(""), root);
        EXPECT_EQ(kivo::rollout::installation_id(folders()).value_or(""), id);
        for (const char* name :
             {"libraries", "trusted-roots", "installation-id", ".moved-libraries",
              ".moved-trusted-roots", ".moved-installation-id"})
            EXPECT_FALSE(std::filesystem::exists(old_root / name)) << name;
    }
};

TEST_F(PreviousLayout, MovesOutOfTheCacheFolderOnceAndSurvivesTheCacheBeingCleared) {
    plant_previous();
    ASSERT_TRUE(kivo::library::move_previous(folders()));
    expect_moved();
    ASSERT_TRUE(kivo::library::move_previous(folders()));  // the second start finds it done
    expect_moved();

    // A cache cleaner empties the cache folder: the library and the pins stay.
    std::filesystem::remove_all(home / ".cache");
    EXPECT_EQ(versions(folders()), "1.0.0 pinned;");
    const auto pin = kivo::signing::pin_path(folders(), base, project);
    EXPECT_EQ(kivo::sys::read_file(*pin).value_or(""), root);
    EXPECT_EQ(kivo::signing::pin_trusted_root(folders(), base, project, std::string(64, 'c'))
                  .error()
                  .display(),
              "Project signing root changed");
}

TEST_F(PreviousLayout, NeverReplacesALibraryAlreadyAtTheNewPlace) {
    for (const bool old_too : {false, true}) {
        SCOPED_TRACE(old_too ? "both" : "new only");
        std::filesystem::remove_all(home / ".cache");
        std::filesystem::remove_all(home / ".local");
        if (old_too)
            plant_previous();
        install(folders(), "2.0.0", false);
        ASSERT_TRUE(kivo::library::move_previous(folders()));
        EXPECT_EQ(versions(folders()), "2.0.0;");
        // The old library stays where it was, whole.
        EXPECT_EQ(versions(old_layout()), old_too ? "1.0.0 pinned;" : "");
    }
}

// Where the crash test's child kills itself.
std::string kill_at;

void kill_here(std::string_view step) {
    if (step == kill_at)
        ::kill(::getpid(), SIGKILL);
}

// Runs the move in a child that is killed at `step`; answers whether it was killed there.
bool killed_moving_at(const std::string& step) {
    kill_at = step;
    const pid_t child = ::fork();
    if (child == 0) {
        kivo::set_failpoint_handler_for_testing(&kill_here);
        ::_exit(kivo::library::move_previous(kivo::test::home_folders()) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A crash at any step leaves the library in one place that the next start finds and moves:
// the old one (or its hidden name beside it), until the new one is in place.
void crash_at_each_step(PreviousLayout& test, const std::vector<std::string>& steps,
                        const std::function<void()>& plant, const std::function<void()>& check) {
    for (const auto& step : steps) {
        SCOPED_TRACE(step);
        plant();
        ASSERT_TRUE(killed_moving_at(step)) << "the move never reached the step";
        check();
    }
    (void)test;
}

TEST_F(PreviousLayout, ACrashAtAnyStepLeavesOneLibraryThatTheNextStartMoves) {
    std::vector<std::string> steps;
    for (const char* name : {"libraries", "trusted-roots", "installation-id"})
        for (const char* step :
             {"cache.move.hidden:", "cache.move.relocated:", "cache.move.placed:"})
            steps.push_back(step + std::string(name));
    steps.push_back("durable.renaming:inventory.json");  // halfway through relocating
    crash_at_each_step(
        *this, steps,
        [&] {
            std::filesystem::remove_all(home / ".cache");
            std::filesystem::remove_all(home / ".local");
            plant_previous();
        },
        [&] {
            const bool placed = std::filesystem::exists(kept / "libraries");
            const bool old = std::filesystem::exists(old_root / "libraries") ||
                             std::filesystem::exists(old_root / ".moved-libraries");
            EXPECT_NE(placed, old) << "in both places or in none";
            ASSERT_TRUE(kivo::library::move_previous(folders()));
            expect_moved();
        });
}

TEST_F(PreviousLayout, AcrossFileSystemsItIsCopiedFlushedAndRenamedIntoPlace) {
    std::filesystem::create_directories(home / ".local");
    const kivo::test::SmallFileSystem other(home / ".local/share", "size=16m");
    if (!other.mounted)
        GTEST_SKIP() << "no tmpfs mount here: " << other.why;
    plant_previous();
    ASSERT_TRUE(kivo::library::move_previous(folders()));
    expect_moved();

    std::vector<std::string> steps;
    for (const char* step : {"cache.move.hidden:", "cache.move.copied:", "cache.move.placed:"})
        steps.push_back(step + std::string("libraries"));
    crash_at_each_step(
        *this, steps,
        [&] {
            std::filesystem::remove_all(home / ".cache");
            std::filesystem::remove_all(home / ".local/state");
            for (const auto& entry : std::filesystem::directory_iterator(other.at))
                std::filesystem::remove_all(entry.path());
            plant_previous();
        },
        [&] {
            // Before the rename into place only the old copy counts; a partial copy beside
            // the new place is never read.
            const bool placed = std::filesystem::exists(kept / "libraries");
            EXPECT_TRUE(placed || std::filesystem::exists(old_root / ".moved-libraries"));
            ASSERT_TRUE(kivo::library::move_previous(folders()));
            expect_moved();
            EXPECT_FALSE(std::filesystem::exists(kept / ".moving-libraries"));
        });
}

TEST_F(PreviousLayout, LaunchersStartingAtOnceMoveItOnceAndWaitForAnEarlierOneUsingIt) {
    plant_previous();
    std::filesystem::path lock;
    for (const auto& library : std::filesystem::directory_iterator(old_root / "libraries"))
        lock = library.path() / "lock";
    // An earlier version's launcher is working in the library.
    kivo::test::OtherProcessLock earlier(lock);
    std::vector<pid_t> movers;
    for (int i = 0; i < 2; ++i) {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(kivo::library::move_previous(kivo::test::home_folders()) ? 0 : 1);
        movers.push_back(child);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(std::filesystem::exists(old_root / "libraries"))
        << "moved under the other launcher";
    EXPECT_EQ(::waitpid(movers[0], nullptr, WNOHANG), 0);
    EXPECT_EQ(::waitpid(movers[1], nullptr, WNOHANG), 0);
    earlier.release();
    for (const pid_t mover : movers) {
        int status = 0;
        ::waitpid(mover, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expect_moved();
}

}  // namespace
