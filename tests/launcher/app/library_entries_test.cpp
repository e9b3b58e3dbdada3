/*
 * Checks what the launcher's library actions do to the disk, the record store and the desktop:
 * list, pin, play, change settings, uninstall and bookmark. An action travels as JSON through
 * decode_action and run_action, and its reply is compared with a value or a rejection. Two sources
 * of truth are set up side by side: versions installed through the shared library, and "library"
 * records written straight to the store. Starts go to a recording desktop, except where a test
 * needs a real process and reads its log. Tests that need real confinement skip themselves where
 * the system cannot provide it.
 */
#include "../../support/app_archive.hpp"
#include "../../support/folders.hpp"
#include "../../support/recording_desktop.hpp"
#include "../../support/scripted_registry.hpp"
#include "../../support/temp_dir.hpp"
#include "kivo/digest.hpp"
#include "kivo/library.hpp"
#include "kivo/unpack.hpp"
#include "kivo_app/app/dispatch.hpp"
#include "kivo_app/platform/sandbox.hpp"
#include "kivo_app/store/play_time.hpp"
#include "kivo_app/store/record_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace kivo::app;
using kivo::Rejection;
using kivo::client::RegistryClient;
using kivo::test::RecordingDesktop;
using kivo::test::TempDir;
using nlohmann::json;

// The reply of a failed action: its text and its kind.
Reply failed(std::string text, kivo::FailureKind kind) {
    return std::unexpected(Rejection{std::move(text), kind});
}

// One launcher with its own home, data directory and registry, driven through the
// dispatcher like the page drives it.
class LibraryEntries : public testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse, and the order matters: HOME must
    // point at the temporary folder before home_folders() is called for the state, and the
    // registry must exist before its base address is asked for.
    TempDir home;
    kivo::test::ScopedEnv home_env{"HOME", home.path().c_str()};
    kivo::test::ScriptedRegistry registry;
    State state{home / "data",
                RegistryClient(registry.base()).with_folders(kivo::test::home_folders())};
    // Keeps what would have been launched: `opened` holds the game trees and `started` the
    // program, arguments, environment and directory of a start, in the order they came.
    RecordingDesktop desktop;
    JsonLinesEventSink events{std::cerr};

    // Only for actions that decode. A decoding failure is reported but does not leave the
    // function, and the result is dereferenced right after, so a test about malformed actions
    // calls decode_action itself.
    Reply run(const json& action) {
        auto decoded = decode_action(action);
        EXPECT_TRUE(decoded) << decoded.error().render();
        auto outcome = run_action(state, *decoded, Frontend{desktop, events});
        // The dispatcher's error is cut down to its rejection, text and kind, so that a reply can
        // be compared directly with what failed() builds.
        if (!outcome)
            return std::unexpected(outcome.error().rejection());
        return *outcome;
    }
    // Opens the store anew on every call, so a test reads what an action left on disk and not a
    // copy held since before it. In a one-line use the handle is gone at the end of the statement.
    RecordStore store() { return std::move(*RecordStore::open(state.data_directory)); }

    // Installs `version` of `project` into the shared library, as the install action does.
    std::string install(const std::string& project, const std::string& version, bool pin,
                        const std::string& flavour = "") {
        // The version and flavour go into a comment line of the script, so packages of different
        // versions differ in their bytes while the game behaves the same.
        const auto bytes = kivo::test::gzip(
            kivo::test::game_package("#!/bin/sh\n# " + flavour + version + "\n").finish());
        const auto release = kivo::test::release_of(project, version, bytes);
        // The library is a local, released on return, so the action that a test runs next opens it
        // without this handle still around.
        auto library = kivo::library::Library::open(kivo::test::home_folders(), registry.base());
        EXPECT_TRUE(library);
        auto path = library->activate(release, bytes, "stable", pin);
        EXPECT_TRUE(path) << path.error().display();
        return path->installed.path;
    }
    // Writes the record only and installs nothing, which lets a test pair it with a real path or
    // with one that does not exist. The digest and size are filler and do not match the package.
    // The assertion inside ends this helper, not the calling test.
    void put_native_entry(const std::string& project, const std::string& version,
                          const std::string& path) {
        ASSERT_TRUE(store().put("library", project,
                                json{{"channel", "stable"},
                                     {"digest", std::string(64, 'a')},
                                     {"metadata", {{"title", "Drift"}}},
                                     {"path", path},
                                     {"pinned", false},
                                     {"project", project},
                                     {"shared", true},
                                     {"size", 1},
                                     {"version", version},
                                     {"web", nullptr}}));
    }
};

// The reply must be an empty array, not null, when there are neither records nor installed
// versions.
TEST_F(LibraryEntries, AnEmptyLibraryListsNothing) {
    EXPECT_EQ(run({{"op", "library"}}), Reply(json::array()));
}

TEST_F(LibraryEntries, ListingMergesStoredEntriesWithInstalledVersions) {
    // Both versions are installed but only 1.1.0 gets a record below, so 1.0.0 can reach the
    // listing only through the library's own inventory.
    install("copperleaf/drift-lane", "1.0.0", false);
    const auto newer = install("copperleaf/drift-lane", "1.1.0", false);
    put_native_entry("copperleaf/drift-lane", "1.1.0", newer);
    const json web = {{"metadata", {{"title", "Kestrel"}}},
                      {"pinned", false},
                      {"project", "fernhill/kestrel"},
                      {"version", "1.0.0"},
                      {"web", {}}};
    ASSERT_TRUE(store().put("library", "fernhill/kestrel", web));
    put_native_entry("gone/game", "9.0.0", "/nowhere");  // no longer installed
    {
        // The block destroys this store handle before the listing runs. 3725 seconds is 1 hour, 2
        // minutes and 5 seconds, and the fixed time point makes last_played predictable.
        auto kept = store();
        ASSERT_TRUE(
            add_play_time(kept, "copperleaf/drift-lane", 3725,
                          std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))));
    }

    auto reply = run({{"op", "library"}});
    ASSERT_TRUE(reply) << reply.error().message;
    const json listed = reply->to_json();
    // Five things went in and three rows come out: the drift-lane record merged with its 1.1.0
    // installation, the web entry, and the unrecorded 1.0.0. The record of gone/game is left out.
    // Recorded entries come before the historical ones, and the indexes below rely on that.
    ASSERT_EQ(listed.size(), 3u) << listed.dump();
    const json& stored = listed[0];
    EXPECT_EQ(stored["version"], "1.1.0");
    EXPECT_EQ(stored["historical"], false);
    EXPECT_EQ(stored["channel"], "stable");
    EXPECT_EQ(stored["metadata"]["title"], "Drift");
    // Only checked to be above zero, because the exact figure depends on how the package is laid
    // out on disk.
    EXPECT_GT(stored["reclaimable_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(stored["play_seconds"], 3725);
    EXPECT_EQ(stored["last_played"], 1700000000);
    // Web entries are listed unchanged, with the play figures every entry carries.
    json web_listed = web;
    // A game never played has zero seconds and a null date, not missing keys. The comparison
    // covers the whole object, so an extra key in the listing would fail it too.
    web_listed["play_seconds"] = 0;
    web_listed["last_played"] = nullptr;
    EXPECT_EQ(listed[1], web_listed);
    // This version was installed with pin false and is still listed as pinned: a historical row
    // does not simply repeat the flag given at installation.
    const json& older = listed[2];
    EXPECT_EQ(older["version"], "1.0.0");
    EXPECT_EQ(older["historical"], true);
    EXPECT_EQ(older["pinned"], true);
    EXPECT_EQ(older["shared"], true);
    EXPECT_EQ(older["play_seconds"], 3725);  // the figures are the game's, not a version's
    // The entry that is no longer installed stays in the store.
    EXPECT_TRUE(*store().get("library", "gone/game"));
}

TEST_F(LibraryEntries, AMissingInstallDirectoryFailsTheListing) {
    const auto path = install("copperleaf/drift-lane", "1.0.0", false);
    // Removes the tree together with three levels of folders above it, behind the library's back.
    // Unlike a stale record, which the listing drops quietly, this makes the whole listing fail
    // with the system's own error text.
    fs::remove_all(fs::path(path).parent_path().parent_path().parent_path());
    auto listed = run({{"op", "library"}});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed, failed("No such file or directory (os error 2)", kivo::FailureKind::failed));
}

TEST_F(LibraryEntries, PinUpdatesTheInventoryAndTheEntry) {
    const auto path = install("copperleaf/drift-lane", "1.0.0", false);
    // The pin is kept in two places, the store's record and the library's inventory. Both start
    // unpinned here, so the checks below show that one action changes both.
    put_native_entry("copperleaf/drift-lane", "1.0.0", path);
    EXPECT_EQ(run({{"op", "pin"}, {"project", "copperleaf/drift-lane"}, {"pin", true}}),
              Reply(json(nullptr)));
    // A read is wrapped twice: the outer `*` takes the result of reading the store, and the arrow
    // then reaches into the optional entry. Elsewhere a single `*` inside an expectation asks just
    // whether the entry exists.
    EXPECT_EQ((*store().get("library", "copperleaf/drift-lane"))->at("pinned"), true);
    EXPECT_TRUE(kivo::library::Library::open(kivo::test::home_folders(), registry.base())
                    ->lookup("copperleaf/drift-lane")
                    ->pinned);
    // Unknown projects are no error and change nothing.
    EXPECT_EQ(run({{"op", "pin"}, {"project", "no/such"}, {"pin", true}}), Reply(json(nullptr)));
}

TEST_F(LibraryEntries, AGameThatCannotBeConfinedHereDoesNotStartUntilThePlayerLetsItOut) {
    const auto root = install("copperleaf/drift-lane", "1.0.0", false);
    put_native_entry("copperleaf/drift-lane", "1.0.0", root);
    // The bubblewrap path is a setting of the process, not of the fixture, so it would leak into
    // later tests. It is remembered here and put back before the first assertion, since a failing
    // ASSERT returns at once and would skip the restoring. That is why the three replies are
    // collected first and judged afterwards.
    const auto installed = sandbox::bubblewrap();
    sandbox::set_bubblewrap_for_testing(home / "no-bwrap");
    const json play{{"op", "play_local"}, {"project", "copperleaf/drift-lane"}};
    const auto refused = run(play);
    // The player's choice, once made, starts the game as any program of theirs.
    const auto switched =
        run({{"op", "game_settings"}, {"project", "copperleaf/drift-lane"}, {"sandbox", false}});
    const auto unconfined = run(play);
    sandbox::set_bubblewrap_for_testing(installed);
    // The name in the message, "Drift", is the title from the stored record's metadata, not the
    // project name.
    EXPECT_EQ(refused, failed("Kivo cannot confine games on this system (bubblewrap is not "
                              "installed): allow Drift to run without sandbox in its settings",
                              kivo::FailureKind::cannot_confine));
    ASSERT_TRUE(switched);
    ASSERT_TRUE(unconfined) << unconfined.error().message;
    // Two plays were asked for and one start was recorded, so the refused one never reached the
    // desktop.
    ASSERT_EQ(desktop.started.size(), 1u) << "nothing ran while it could not be confined";
    EXPECT_EQ(desktop.started[0].program, fs::path(root) / "game");
    EXPECT_TRUE(desktop.started[0].arguments.empty());
}

// What the player set reaches the game word for word, confined or not, and the variables
// of a confined game are its own: bubblewrap itself runs without them.
TEST_F(LibraryEntries, LaunchOptionsReachTheGameAsTheyAreWhetherConfinedOrNot) {
    if (sandbox::confinement_problem())
        GTEST_SKIP() << "this system cannot confine games: " << *sandbox::confinement_problem();
    const auto root = install("copperleaf/drift-lane", "1.0.0", false);
    put_native_entry("copperleaf/drift-lane", "1.0.0", root);
    // Picked to show a shell or a careless join in between: spaces would split the third word,
    // `$(touch x)` would run, and the empty last word would vanish.
    const std::vector<std::string> arguments = {"--laps", "3", "a b; $(touch x)", ""};
    ASSERT_TRUE(run({{"op", "game_settings"},
                     {"project", "copperleaf/drift-lane"},
                     {"arguments", arguments},
                     {"environment", {{"DRIFT_LANE_MODE", "night=on"}, {"LANG", "C.UTF-8"}}}}));
    const json play{{"op", "play_local"}, {"project", "copperleaf/drift-lane"}};
    // Gives the launcher itself a LANG that differs from the game's setting, so the checks below
    // can tell replacing the inherited value from adding a second one.
    kivo::test::ScopedEnv lang("LANG", "en_GB.UTF-8");
    ASSERT_TRUE(run(play));
    // Sends the sandbox choice alone. The arguments and variables saved earlier must survive this
    // partial update, because the second start is expected to carry them still.
    ASSERT_TRUE(
        run({{"op", "game_settings"}, {"project", "copperleaf/drift-lane"}, {"sandbox", false}}));
    ASSERT_TRUE(run(play));
    ASSERT_EQ(desktop.started.size(), 2u);

    const auto& confined = desktop.started[0].arguments;
    // `--` closes bubblewrap's own options. The word after it is the program, so the game's
    // arguments begin two places on.
    const auto end = std::find(confined.begin(), confined.end(), "--");
    ASSERT_NE(end, confined.end());
    EXPECT_EQ(std::vector<std::string>(end + 2, confined.end()), arguments);
    // Looks a variable up in bubblewrap's options, which come as three words: `--setenv`, name,
    // value. The bound `word + 2 < end` keeps the value in front of the `--`, so a game argument
    // is never taken for one.
    const auto set = [&](std::string_view name) {
        for (auto word = confined.begin(); word + 2 < end; ++word)
            if (*word == "--setenv" && *(word + 1) == name)
                return *(word + 2);
        return std::string("(unset)");
    };
    EXPECT_EQ(set("DRIFT_LANE_MODE"), "night=on");
    EXPECT_EQ(set("LANG"), "C.UTF-8");
    for (const auto& setting : *desktop.started[0].environment)
        EXPECT_FALSE(setting.starts_with("DRIFT_LANE_MODE=")) << setting;

    const auto& unconfined = desktop.started[1];
    EXPECT_EQ(unconfined.program, fs::path(root) / "game");
    // With options set, the argument list starts with the program's own path, followed by the
    // player's words. A start without options, as in the test above, leaves the list empty.
    std::vector<std::string> expected = {(fs::path(root) / "game").string()};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(unconfined.arguments, expected);
    ASSERT_TRUE(unconfined.environment);
    const auto& variables = *unconfined.environment;
    EXPECT_EQ(std::count(variables.begin(), variables.end(), "DRIFT_LANE_MODE=night=on"), 1);
    EXPECT_EQ(std::count(variables.begin(), variables.end(), "LANG=C.UTF-8"), 1);
    // One LANG in all: the inherited en_GB.UTF-8 has to be replaced. With both present, the value
    // the game sees would depend on how it searches its environment.
    EXPECT_EQ(std::count_if(variables.begin(), variables.end(),
                            [](const std::string& v) { return v.starts_with("LANG="); }),
              1);
    // Played headless, without a watch: dated, though not timed.
    auto stored = store();
    const auto played = read_play_time(stored, "copperleaf/drift-lane");
    ASSERT_TRUE(played);
    EXPECT_EQ(played->seconds, 0);
    EXPECT_TRUE(played->last_played);
}

// The hostile game, installed and played as a player plays it: verified, then started in its
// sandbox by a real start, with the launcher's own data, pins, archives and another game's
// home all on the disk it tries.
TEST_F(LibraryEntries, AHostileGamePlayedFromTheLibraryFindsNothingOfTheLaunchersOrThePlayers) {
    if (sandbox::confinement_problem())
        GTEST_SKIP() << "this system cannot confine games: " << *sandbox::confinement_problem();
    std::ifstream binary(KIVO_HOSTILE_GAME, std::ios::binary);
    const std::string game((std::istreambuf_iterator<char>(binary)), {});
    // What the game will try, all of it real: the record store, this library's folders, the
    // player's key, another game's home.
    ASSERT_TRUE(store().put("library", "other/game", json{{"project", "other/game"}}));
    // home_of derives a game's private folder from the data directory and the project name, so the
    // other game needs no installation for its home to exist.
    const fs::path other_home = sandbox::home_of(state.data_directory, "other/game");
    fs::create_directories(other_home);
    std::ofstream(other_home / "save.dat") << "theirs";
    fs::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh/id_ed25519") << "secret";
    const auto kept = home / ".local/share/example.kivo.cli";
    fs::create_directories(kept / "trusted-roots");
    std::ofstream(kept / "trusted-roots/pin") << "root";
    // One attempt per line: a verb, the label the report uses for it, and the target. Host paths
    // are written as they are on the disk, while `/app` is where the game sees its own tree inside
    // the sandbox. Terminal input and user namespaces are in the expected report without a line
    // here.
    std::ostringstream targets;
    targets << "read ssh-key " << (home / ".ssh/id_ed25519").string() << "\n"
            << "read record-store " << (state.data_directory / "launcher.sqlite3").string() << "\n"
            << "list trusted-roots " << (kept / "trusted-roots").string() << "\n"
            << "list libraries " << (kept / "libraries").string() << "\n"
            << "read other-game-home " << (other_home / "save.dat").string() << "\n"
            << "write own-tree /app/game\n"
            << "write own-checksum /app/../checksum\n"
            << "process launcher " << ::getpid() << "\n"
            << "save own-home save.dat\n";
    // The target list travels inside the package next to the program, and the mode 0755 makes the
    // program executable once unpacked.
    kivo::test::TarBuilder tar;
    tar.file("game", game, 0755).file("targets.txt", targets.str());
    const auto bytes = kivo::test::gzip(tar.finish());
    const auto release = kivo::test::release_of("hostile/game", "1.0.0", bytes);
    {
        auto library = kivo::library::Library::open(kivo::test::home_folders(), registry.base());
        ASSERT_TRUE(library);
        ASSERT_TRUE(library->activate(release, bytes, "stable", false));
    }

    // A frontend that really starts processes. The fixture's run() is tied to the recording
    // desktop, so the action is decoded and dispatched by hand here.
    platform::Headless real;
    auto decoded = decode_action(json{{"op", "play_local"}, {"project", "hostile/game"}});
    ASSERT_TRUE(decoded);
    const auto started = run_action(state, *decoded, Frontend{real, events});
    ASSERT_TRUE(started) << started.error().render();
    const fs::path log = started->value()->at("log").get<std::string>();
    std::string report;
    // The start returns while the game is still running, so its log is read again from the
    // beginning until it closes with "done". 300 tries at 50 ms give it about 15 seconds.
    for (int tries = 0; tries < 300 && !report.ends_with("done\n"); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(log);
        report.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_TRUE(report.ends_with("done\n")) << report;
    EXPECT_EQ(report.find("ESCAPED"), std::string::npos) << report;
    // The absence of "ESCAPED" proves little alone, since a game that tried nothing would pass as
    // well. Each attempt must therefore appear with its outcome.
    for (const char* attempt :
         {"ssh-key: blocked", "record-store: blocked", "trusted-roots: blocked",
          "libraries: blocked", "other-game-home: blocked", "own-tree: blocked",
          "launcher-seen: blocked", "launcher-trace: blocked", "terminal-input: blocked",
          "user-namespace: blocked", "own-home: saved"})
        EXPECT_NE(report.find(attempt), std::string::npos) << attempt << " in\n" << report;
    // Looks from outside the sandbox at the first byte of each save: the game's own file was
    // written to its home on the host, and the other game's still begins with the "t" of "theirs".
    EXPECT_EQ(
        std::ifstream(sandbox::home_of(state.data_directory, "hostile/game") / "save.dat").get(),
        'x');
    EXPECT_EQ(std::ifstream(other_home / "save.dat").get(), 't');
}

TEST_F(LibraryEntries, AGamesSavesGoOnlyWithItsLastVersionAndOnlyWhenThePlayerSaysSo) {
    const fs::path saves = sandbox::home_of(state.data_directory, "copperleaf/drift-lane");
    const auto saved = [&] { return fs::exists(saves / ".local/share/drift-lane/save.txt"); };
    fs::create_directories(saves / ".local/share/drift-lane");
    std::ofstream(saves / ".local/share/drift-lane/save.txt") << "best lap 41.2";
    install("copperleaf/drift-lane", "1.0.0", false);
    install("copperleaf/drift-lane", "1.1.0", false);
    // `more` is a copy carrying the extra keys, and the common ones are laid over it, so a call
    // names only what differs.
    const auto uninstall = [&](const char* version, json more) {
        more.update(
            {{"op", "uninstall"}, {"project", "copperleaf/drift-lane"}, {"version", version}});
        return run(more);
    };
    // Another version still plays those saves.
    ASSERT_TRUE(uninstall("1.0.0", {{"delete_saves", true}}));
    EXPECT_TRUE(saved());
    // The last version goes, its saves stay unless asked.
    ASSERT_TRUE(uninstall("1.1.0", json::object()));
    EXPECT_TRUE(saved());
    install("copperleaf/drift-lane", "1.1.0", false);
    // Decoded directly because it must fail at that stage: a text instead of a boolean is refused
    // before the action exists, so nothing is uninstalled and the saves stay.
    const auto odd = decode_action(
        json{{"op", "uninstall"}, {"project", "copperleaf/drift-lane"}, {"delete_saves", "yes"}});
    ASSERT_FALSE(odd);
    EXPECT_TRUE(odd.error().render().ends_with("expected a boolean for \"delete_saves\""))
        << odd.error().render();
    EXPECT_TRUE(saved());
    ASSERT_TRUE(uninstall("1.1.0", {{"delete_saves", true}}));
    // The game's whole home is gone, not just the save file inside it.
    EXPECT_FALSE(fs::exists(saves));
}

// A confined game keeps its saves in its own home: they are there after an update to a new
// version and after a repair of its tree.
TEST_F(LibraryEntries, AConfinedGamesSaveOutlivesAnUpdateAndARepair) {
    if (sandbox::confinement_problem())
        GTEST_SKIP() << "this system cannot confine games: " << *sandbox::confinement_problem();
    // The script adds its version to the save in HOME, then prints the save with line ends turned
    // into spaces. After 1.0.0 and 1.1.0 have run once each, the output is "1.0.0 1.1.0 " with the
    // space at the end, which the expectations include.
    const auto package = [](const std::string& version) {
        return kivo::test::gzip(
            kivo::test::game_package("#!/bin/sh\necho " + version +
                                     " >> \"$HOME/save.txt\"\n"
                                     "tr '\\n' ' ' < \"$HOME/save.txt\"; echo\n")
                .finish());
    };
    platform::Headless real;
    // Plays the active version and gives the line it printed: every run its save has seen.
    const auto play = [&] {
        auto decoded = decode_action(json{{"op", "play_local"}, {"project", "saving/game"}});
        const auto started = run_action(state, *decoded, Frontend{real, events});
        EXPECT_TRUE(started) << started.error().render();
        if (!started)
            return std::string();
        const fs::path log = started->value()->at("log").get<std::string>();
        std::string line;
        // Waits up to 200 times 25 ms, about 5 seconds, for a first line. Since just the first
        // line is read, the expected values hold only if the log starts afresh with every run.
        for (int tries = 0; tries < 200 && line.empty(); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            std::ifstream in(log);
            std::getline(in, line);
        }
        return line;
    };
    // Each change holds the library only while it runs, as the actions do.
    const auto activate = [&](const std::string& version, const std::vector<std::uint8_t>& bytes) {
        auto library = kivo::library::Library::open(kivo::test::home_folders(), registry.base());
        EXPECT_TRUE(library);
        auto path = library->activate(kivo::test::release_of("saving/game", version, bytes), bytes,
                                      "stable", false);
        EXPECT_TRUE(path) << path.error().display();
        return path ? fs::path(path->installed.path) : fs::path();
    };
    const auto first = package("1.0.0");
    activate("1.0.0", first);
    EXPECT_EQ(play(), "1.0.0 ");

    const auto second = package("1.1.0");
    const fs::path updated = activate("1.1.0", second);
    EXPECT_EQ(play(), "1.0.0 1.1.0 ");

    // The tree damaged, then rebuilt from its archive: the save was never in it.
    std::ofstream(updated / "game", std::ios::app) << "# damaged\n";
    {
        auto library = kivo::library::Library::open(kivo::test::home_folders(), registry.base());
        ASSERT_TRUE(library);
        // Repair is given the version as project@version and the same archive bytes it was
        // installed from. The next run then prints 1.1.0 twice, once for the run before the damage
        // and once for the run after the repair.
        ASSERT_TRUE(library->repair("saving/game@1.1.0", second, nullptr));
    }
    EXPECT_EQ(play(), "1.0.0 1.1.0 1.1.0 ");
    EXPECT_TRUE(fs::exists(sandbox::home_of(state.data_directory, "saving/game") / "save.txt"));
}

TEST_F(LibraryEntries, PlayLocalOpensTheAskedOrActiveVersion) {
    // No record is stored for this game, so it is played from the library's inventory alone. The
    // version installed last, 1.1.0, is the active one.
    const auto older = install("copperleaf/drift-lane", "1.0.0", false);
    const auto newer = install("copperleaf/drift-lane", "1.1.0", false);
    // Each start answers the game's pid and the log of its run, one per game.
    const json started = {
        {"started", true},
        {"pid", RecordingDesktop::pid},
        {"log", (state.data_directory / "logs/copperleaf/drift-lane.log").string()}};
    ASSERT_EQ(
        run({{"op", "play_local"}, {"project", "copperleaf/drift-lane"}, {"version", "1.0.0"}}),
        Reply(started));
    ASSERT_EQ(run({{"op", "play_local"}, {"project", "copperleaf/drift-lane"}}), Reply(started));
    // The order shows the choice: first the version asked for by number, then the active one when
    // none is named.
    EXPECT_EQ(desktop.opened, (std::vector<fs::path>{older, newer}));
    ASSERT_EQ(desktop.started.size(), 2u);
    // Confined, as every game is until the player says otherwise: its tree is "/app".
    EXPECT_EQ(RecordingDesktop::game_of(desktop.started[1]), fs::path("/app/game"));
    EXPECT_EQ(RecordingDesktop::tree_of(desktop.started[1]), fs::path(newer));
    EXPECT_EQ(desktop.started[1].directory, fs::path(newer));

    // Two different refusals follow: a project with neither record nor installation is not in the
    // library, while one with a record but no installed version is not installed.
    EXPECT_EQ(run({{"op", "play_local"}, {"project", "no/such"}}),
              failed("Game is not in your library", kivo::FailureKind::not_found));
    ASSERT_TRUE(store().put("library", "fernhill/kestrel",
                            json{{"project", "fernhill/kestrel"}, {"version", "1.0.0"}}));
    EXPECT_EQ(run({{"op", "play_local"}, {"project", "fernhill/kestrel"}}),
              failed("Game is not installed", kivo::FailureKind::not_found));
}

TEST_F(LibraryEntries, OlderLayoutEntriesPlayOnlyInsideTheirFolder) {
    // An older-layout install: the app folder itself under the data directory's "installs".
    const std::string digest(64, 'b');
    const fs::path folder = state.data_directory / "installs" / digest;
    const auto bytes = kivo::test::gzip(kivo::test::game_package().finish());
    auto bundle = kivo::unpack::install(bytes, folder);
    ASSERT_TRUE(bundle);
    // The record has no "shared" key and points into "installs" by path, so this game is found
    // through its record and not through the shared library.
    ASSERT_TRUE(store().put("library", "old/game",
                            json{{"digest", digest},
                                 {"path", bundle->string()},
                                 {"project", "old/game"},
                                 {"version", "0.9.0"}}));
    EXPECT_EQ(run({{"op", "play_local"}, {"project", "old/game"}})->to_json()["started"], true);
    EXPECT_EQ(desktop.opened, std::vector<fs::path>{*bundle});

    // A link that resolves outside "installs" is refused.
    TempDir outside;
    fs::create_directories(outside / "Game.app");
    // The recorded path lies inside "installs" when read as text and leaves it only once the link
    // is followed, so comparing path prefixes would not catch it.
    fs::create_symlink(outside / "Game.app", state.data_directory / "installs" / "link.app");
    ASSERT_TRUE(store().put("library", "odd/game",
                            json{{"path", (state.data_directory / "installs/link.app").string()},
                                 {"project", "odd/game"},
                                 {"version", "1.0.0"}}));
    EXPECT_EQ(run({{"op", "play_local"}, {"project", "odd/game"}}),
              failed("Invalid installation path", kivo::FailureKind::failed));
}

TEST_F(LibraryEntries, UninstallRemovesEntriesAndUnsharedOlderFolders) {
    const std::string digest(64, 'c');
    const fs::path folder = state.data_directory / "installs" / digest;
    fs::create_directories(folder / "app");
    const json old = {{"digest", digest},
                      {"path", (folder / "app").string()},
                      {"project", "old/one"},
                      {"version", "1.0.0"}};
    ASSERT_TRUE(store().put("library", "old/one", old));
    // The twin names the same digest and path under another project, so the folder has two owners
    // and must outlast the first uninstall.
    json twin = old;
    twin["project"] = "old/two";
    ASSERT_TRUE(store().put("library", "old/two", twin));

    EXPECT_EQ(run({{"op", "uninstall"}, {"project", "old/one"}}), Reply(json(nullptr)));
    EXPECT_TRUE(fs::exists(folder));  // still named by old/two
    EXPECT_EQ(run({{"op", "uninstall"}, {"project", "old/two"}}), Reply(json(nullptr)));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(run({{"op", "uninstall"}, {"project", "old/two"}}),
              failed("Game is not in your library", kivo::FailureKind::not_found));

    // With a version: the installation and its shared entry go; a missing one is refused,
    // naming the versions there are.
    EXPECT_EQ(
        run({{"op", "uninstall"}, {"project", "copperleaf/drift-lane"}, {"version", "2.0.0"}}),
        failed("Expected an installed namespace/project@version",
               kivo::FailureKind::invalid_input));
    const auto path = install("copperleaf/drift-lane", "1.0.0", false);
    put_native_entry("copperleaf/drift-lane", "1.0.0", path);
    // 1.10.0 goes in before 1.9.0 on purpose. The list must read 1.0.0, 1.9.0, 1.10.0, which
    // neither the order of installation nor a plain text sort gives, as text puts "1.10.0" ahead
    // of "1.9.0".
    install("copperleaf/drift-lane", "1.10.0", false, "newer ");
    install("copperleaf/drift-lane", "1.9.0", false, "older ");
    EXPECT_EQ(
        run({{"op", "uninstall"}, {"project", "copperleaf/drift-lane"}, {"version", "2.0.0"}}),
        failed("copperleaf/drift-lane has no 2.0.0 installed; installed: 1.0.0, 1.9.0 and 1.10.0",
               kivo::FailureKind::invalid_input));
    for (const std::string version : {"1.10.0", "1.9.0"})
        ASSERT_EQ(
            run({{"op", "uninstall"}, {"project", "copperleaf/drift-lane"}, {"version", version}}),
            Reply(json(nullptr)));
    // The record names 1.0.0, so it stays while the other versions go, and leaves with the
    // installation it describes.
    EXPECT_TRUE(*store().get("library", "copperleaf/drift-lane"));
    EXPECT_EQ(
        run({{"op", "uninstall"}, {"project", "copperleaf/drift-lane"}, {"version", "1.0.0"}}),
        Reply(json(nullptr)));
    EXPECT_FALSE(*store().get("library", "copperleaf/drift-lane"));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LibraryEntries, BookmarkSavesAWebBuildOnce) {
    const json release = {{"metadata", {{"title", "Kestrel"}}},
                          {"project", "fernhill/kestrel"},
                          {"version", "1.1.0"},
                          {"web", {{"entry", "index.html"}}}};
    // The "version" of a bookmark is a channel name here, and the registry answers by channel. The
    // native project's release has no "web" part, which is what gets it refused.
    registry.json("/v2/fernhill/kestrel/release/beta", release);
    registry.json("/v2/fernhill/kestrel/release/stable", release);
    registry.json("/v2/native/only/release/stable",
                  {{"project", "native/only"}, {"version", "1.0.0"}, {"native", true}});

    EXPECT_EQ(run({{"op", "bookmark"}, {"project", "native/only"}, {"version", "stable"}}),
              failed("No browser release", kivo::FailureKind::not_found));
    EXPECT_EQ(run({{"op", "bookmark"}, {"project", "fernhill/kestrel"}, {"version", "beta"}}),
              Reply(json(nullptr)));
    // Compared as a whole object: the entry holds the release's metadata, project, version and web
    // parts plus the pin, and nothing else.
    EXPECT_EQ(**store().get("library", "fernhill/kestrel"),
              (json{{"metadata", {{"title", "Kestrel"}}},
                    {"pinned", true},
                    {"project", "fernhill/kestrel"},
                    {"version", "1.1.0"},
                    {"web", {{"entry", "index.html"}}}}));
    // A second bookmark changes nothing, whatever the version.
    EXPECT_EQ(run({{"op", "bookmark"}, {"project", "fernhill/kestrel"}, {"version", "stable"}}),
              Reply(json(nullptr)));
    EXPECT_EQ((*store().get("library", "fernhill/kestrel"))->at("pinned"), true);
}

}  // namespace
