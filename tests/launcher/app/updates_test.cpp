/*
 * Drives the launcher's update check end to end and compares its answer with what the registry was
 * asked for. The UpdateCheck tests publish hand-made release documents on a ChannelRegistry and
 * count requests; the SampleUpdate tests install real releases from a SeededRegistry and count the
 * archive bytes sent. An answer is kept after a check, so a test that changes the registry must
 * pass "check" to see the change. The last test runs single rounds of the background watch, which
 * builds on the same check and can install what it finds.
 */
#include "../../support/channel_registry.hpp"
#include "../../support/launcher.hpp"
#include "../../support/seeded_registry.hpp"
#include "kivo/cache.hpp"
#include "kivo/digest.hpp"
#include "kivo_app/app/downloads.hpp"
#include "kivo_app/app/updates.hpp"
#include "kivo_app/install/install.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using kivo::test::ChannelRegistry;
using kivo::test::install_package;
using kivo::test::Launcher;
using kivo::test::release_document;
using nlohmann::json;

// The artifact of a release without parts. No test caches a file under this digest, so the full
// size counts as still to download.
json whole(std::uint64_t size) {
    return {{"digest", std::string(64, 'a')}, {"size", size}};
}

// The updates and failures of an answer, by project.
std::map<std::string, json> by_project(const json& list) {
    // A project listed twice would keep only its last item, so the size checks below count
    // distinct projects.
    std::map<std::string, json> out;
    for (const json& item : list)
        out[item["project"].get<std::string>()] = item;
    return out;
}

// Seven games are installed at 1.0.0, each in a different situation; only whole, beta and parts
// should come back as updates, and broken as a failure.
TEST(UpdateCheck, EachGameIsAskedOnItsChannelAndCountsWhatItStillLacksWithoutAnArtifactRequest) {
    ChannelRegistry registry;
    Launcher launcher(registry.base());
    for (const char* project :
         {"studio/whole", "studio/parts", "studio/current", "studio/older", "studio/broken"})
        install_package(launcher.folders(), registry.base(), project, "1.0.0");
    install_package(launcher.folders(), registry.base(), "studio/beta", "1.0.0", "beta");
    install_package(launcher.folders(), registry.base(), "studio/pinned", "1.0.0", "stable", true);

    registry.publish("studio/whole", "stable",
                     release_document("studio/whole", "1.1.0", whole(5000)));
    // On beta: the stable channel's newer release is not its update.
    registry.publish("studio/beta", "stable", release_document("studio/beta", "3.0.0", whole(1)));
    // The sizes differ, 1 on stable and 777 on beta, so the download size also shows which
    // document was read.
    registry.publish("studio/beta", "beta", release_document("studio/beta", "2.0.0", whole(777)));
    // A newer release does exist here, so only the pin can keep this game out of the updates.
    registry.publish("studio/pinned", "stable",
                     release_document("studio/pinned", "1.1.0", whole(9)));
    registry.publish("studio/current", "stable",
                     release_document("studio/current", "1.0.0", whole(9)));
    // A channel moved back is no update.
    registry.publish("studio/older", "stable", release_document("studio/older", "0.9.0", whole(9)));
    registry.fail("studio/broken", 404);

    // An incremental release: one piece cached, one missing and packed twice, inline bytes.
    const std::string cached(3000, 'c');
    // Two copies of this piece are in the archive, but it needs fetching once: 2000 bytes are
    // expected, not 4000.
    const std::string missing(2000, 'm');
    const auto archives = *kivo::cache::root(launcher.folders()) / "archives";
    fs::create_directories(archives);
    // The cache finds a piece by its digest as the file name. The temporary stream closes at the
    // end of the statement, so the bytes are on disk before the check looks.
    std::ofstream(archives / kivo::digest(cached), std::ios::binary) << cached;
    const auto piece = [](const std::string& bytes) {
        return json{{"digest", kivo::digest(bytes)}, {"size", bytes.size()}};
    };
    // Of these four parts the first is cached and the second travels inside the release document,
    // which leaves only the missing piece to download.
    const json parts = json::array(
        {piece(cached), json{{"inline", json::array({1, 2, 3})}}, piece(missing), piece(missing)});
    // The archive's size is 3000 + 3 + 2 * 2000 = 7003, well above the 2000 bytes the check should
    // announce.
    registry.publish("studio/parts", "stable",
                     release_document("studio/parts", "1.1.0",
                                      {{"digest", std::string(64, 'b')},
                                       {"size", cached.size() + 3 + 2 * missing.size()},
                                       {"parts", parts}}));

    // No check has run yet, so this asks the registry even without "check".
    const auto answer = launcher.run({{"op", "updates"}});
    ASSERT_TRUE(answer) << answer.error().render();
    const auto updates = by_project((*answer)["updates"]);
    ASSERT_EQ(updates.size(), 3u) << answer->dump();
    EXPECT_EQ(updates.at("studio/whole"), (json{{"project", "studio/whole"},
                                                {"title", "studio/whole"},
                                                {"installed", "1.0.0"},
                                                {"version", "1.1.0"},
                                                {"channel", "stable"},
                                                {"download_bytes", 5000},
                                                {"incremental", false}}));
    EXPECT_EQ(updates.at("studio/beta")["version"], "2.0.0");
    EXPECT_EQ(updates.at("studio/beta")["channel"], "beta");
    EXPECT_EQ(updates.at("studio/beta")["download_bytes"], 777);
    EXPECT_EQ(updates.at("studio/parts")["download_bytes"], missing.size());
    EXPECT_EQ(updates.at("studio/parts")["incremental"], true);
    const auto failures = by_project((*answer)["failures"]);
    ASSERT_EQ(failures.size(), 1u) << answer->dump();
    EXPECT_EQ(failures.at("studio/broken")["message"],
              "No game named studio/broken on this registry");
    // Every game but the pinned one, each asked once; the one the registry does not know,
    // its history once more to say so.
    EXPECT_EQ((*answer)["checked"], 6);
    EXPECT_EQ(registry.requests, 7);
    EXPECT_EQ(registry.artifact_requests, 0);
    // The check also emits its answer, once, as an event with the same content.
    EXPECT_EQ(launcher.events.payloads(kivo::app::updates_event), std::vector<json>{*answer});

    // Asked again, the last check answers; asked to check, the registry is asked again.
    EXPECT_EQ(launcher.run({{"op", "updates"}}).value_or(json()), *answer);
    EXPECT_EQ(registry.requests, 7);
    EXPECT_EQ(launcher.run({{"op", "updates"}, {"check", true}}).value_or(json()), *answer);
    // A forced check costs the full 7 requests again: six games and the one extra history lookup.
    EXPECT_EQ(registry.requests, 14);

    // With the whole archive cached there is nothing left to fetch.
    const std::string archive = cached + std::string("\x01\x02\x03", 3) + missing + missing;
    // The parts stay the same, but the digest is now that of the real 7003 bytes. The file cached
    // under it covers the missing piece too, so the download drops from 2000 to 0.
    registry.publish(
        "studio/parts", "stable",
        release_document(
            "studio/parts", "1.1.0",
            {{"digest", kivo::digest(archive)}, {"size", archive.size()}, {"parts", parts}}));
    std::ofstream(archives / kivo::digest(archive), std::ios::binary) << archive;
    const auto again = launcher.run({{"op", "updates"}, {"check", true}});
    ASSERT_TRUE(again);
    EXPECT_EQ(by_project((*again)["updates"]).at("studio/parts")["download_bytes"], 0);
    EXPECT_EQ(registry.artifact_requests, 0);
}

TEST(UpdateCheck, ARegistryThatIsDownMakesEachGameAFailureAndTheCheckStillAnswers) {
    ChannelRegistry registry;
    Launcher launcher(registry.base());
    install_package(launcher.folders(), registry.base(), "studio/one", "1.0.0");
    install_package(launcher.folders(), registry.base(), "studio/two", "1.0.0");
    registry.stop();
    const auto answer = launcher.run({{"op", "updates"}, {"check", true}});
    // An unreachable registry is reported per game, so the action itself must still succeed.
    ASSERT_TRUE(answer) << answer.error().render();
    EXPECT_TRUE((*answer)["updates"].empty());
    EXPECT_EQ((*answer)["failures"].size(), 2u) << answer->dump();
}

TEST(UpdateCheck, ACancelledCheckStopsAndAWatchNeverOutlivesItsStop) {
    ChannelRegistry registry;
    Launcher launcher(registry.base());
    install_package(launcher.folders(), registry.base(), "studio/one", "1.0.0");
    kivo::Cancellation cancelled;
    cancelled.cancel();
    auto store = kivo::app::RecordStore::open(launcher.data());
    ASSERT_TRUE(store);
    kivo::client::RegistryClient client =
        std::move(*kivo::client::RegistryClient::from_base_url(registry.base()))
            .with_folders(launcher.folders());
    // Called directly rather than through the launcher, so that a token cancelled beforehand can
    // be passed in.
    const auto answer = kivo::app::check_updates(client, *store, &cancelled);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().render(), "Install cancelled");
    // Zero requests show that the token is looked at before the first game is asked about.
    EXPECT_EQ(registry.requests, 0);

    // Checks at once, then waits its interval out only until stopped.
    std::atomic<int> rounds = 0;
    {
        // The six-hour interval rules out a second round during the test. Leaving the block
        // destroys the watch, which must cut that wait short or the test would hang.
        kivo::app::UpdateWatch watch([&rounds](const kivo::Cancellation&) { ++rounds; },
                                     std::chrono::hours(6));
        // Without this wait the watch could be destroyed before its first round had run.
        while (rounds == 0)
            std::this_thread::yield();
    }
    EXPECT_EQ(rounds, 1);
}

TEST(UpdateCheck, VersionsCompareByTheirNumbers) {
    using kivo::app::newer_version;
    // Compared as text, 1.10.0 would sort below 1.9.0, since '1' comes before '9'.
    EXPECT_TRUE(newer_version("1.10.0", "1.9.0"));
    EXPECT_TRUE(newer_version("2.0.0", "1.99.99"));
    EXPECT_FALSE(newer_version("1.0.0", "1.0.0"));
    EXPECT_FALSE(newer_version("0.9.9", "1.0.0"));
    // A name that is not a version is not newer than one.
    EXPECT_FALSE(newer_version("stable", "1.0.0"));
}

// The sample game on the development registry: its real signed, incremental releases.
class SampleUpdate : public ::testing::Test {
  protected:
    // Declared before the launcher, which needs its address; members are built in this order and
    // destroyed in reverse.
    kivo::test::SeededRegistry registry{KIVO_DEVREGISTRY};
    Launcher launcher{registry.base()};
    static constexpr std::string_view drift = "copperleaf/drift-lane";
};

TEST_F(SampleUpdate, TheUpdateAnnouncesItsMissingPiecesAndInstallingFetchesJustThose) {
    launcher.install(drift, "stable");
    registry.set_stable("1.1.0");
    const auto answer = launcher.run({{"op", "updates"}, {"check", true}});
    ASSERT_TRUE(answer) << answer.error().render();
    ASSERT_EQ((*answer)["updates"].size(), 1u) << answer->dump();
    const json update = (*answer)["updates"][0];
    EXPECT_EQ(update["title"], "Drift Lane");
    EXPECT_EQ(update["installed"], "1.0.0");
    EXPECT_EQ(update["version"], "1.1.0");
    EXPECT_EQ(update["incremental"], true);
    const auto changed = kivo::test::changed_part_bytes(launcher, drift, "1.0.0", "1.1.0");
    // If nothing had changed between the releases, the comparisons with this number could pass as
    // 0 == 0.
    EXPECT_GT(changed, 0);
    EXPECT_EQ(update["download_bytes"], changed);
    EXPECT_EQ(registry.transfers("1.1.0").first, 0) << "the check fetched no archive byte";

    const json installed = launcher.install(drift, "stable");
    EXPECT_EQ(installed["version"], "1.1.0");
    // The bytes sent match both the size announced by the check and the size worked out from the
    // two releases' parts.
    EXPECT_EQ(registry.transfers("1.1.0").first, changed);
    // Installed, it is no longer offered.
    EXPECT_TRUE(launcher.run({{"op", "updates"}})->at("updates").empty());
}

TEST_F(SampleUpdate, CheckingAnUpToDateGameSaysSoAndFetchesNothingEvenWithTheCacheCleared) {
    const json installed = launcher.install(drift, "stable");
    // With no archives left, a needless reinstall would have to download again, which the transfer
    // count and the missing folder would reveal.
    fs::remove_all(*kivo::cache::root(launcher.folders()) / "archives");
    const auto served = registry.transfers("1.0.0");
    const auto events = launcher.events.payloads(kivo::app::install_progress_event).size();

    const json again = launcher.install(drift, "stable");
    EXPECT_EQ(again["up_to_date"], true);
    EXPECT_EQ(again["message"], "Drift Lane 1.0.0 is up to date");
    EXPECT_EQ(again["version"], "1.0.0");
    EXPECT_EQ(again["path"], installed["path"]);
    EXPECT_EQ(registry.transfers("1.0.0"), served);
    EXPECT_FALSE(fs::exists(*kivo::cache::root(launcher.folders()) / "archives"));
    EXPECT_EQ(launcher.events.payloads(kivo::app::install_progress_event).size(), events);
    // The stored record is untouched, still equal to what the first install returned.
    EXPECT_EQ(launcher.stored(drift), installed);

    // Another channel, a pin, or a damaged tree is work for the install as before.
    const json pinned = launcher.install(drift, "stable", true);
    EXPECT_FALSE(pinned.contains("up_to_date")) << pinned.dump();
    EXPECT_EQ(pinned["pinned"], true);
    std::ofstream(fs::path(installed["path"].get<std::string>()) / "track.txt", std::ios::app)
        << "a shortcut\n";
    // The arguments repeat the pinned install just before, so only the altered file can be the
    // reason for new work.
    const json repaired = launcher.install(drift, "stable", true);
    EXPECT_FALSE(repaired.contains("up_to_date")) << repaired.dump();
}

TEST_F(SampleUpdate, TheWatchInstallsWhatItFindsOnlyOnceThePlayerChoseAutomaticUpdates) {
    launcher.install(drift, "stable");
    registry.set_stable("1.1.0");
    const kivo::Cancellation running;
    // Runs one round on this thread and returns every updates event so far, so the counts below
    // add up across rounds.
    const auto round = [&] {
        kivo::app::watch_round(launcher.state(), {launcher.desktop, launcher.events}, running);
        return launcher.events.payloads(kivo::app::updates_event);
    };
    // Off: the update is announced, nothing installed.
    auto told = round();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told.back()["updates"].size(), 1u);
    EXPECT_EQ(launcher.stored(drift)->at("version"), "1.0.0");

    ASSERT_TRUE(launcher.run({{"op", "set_settings"}, {"auto_update", true}}));
    told = round();
    EXPECT_EQ(launcher.stored(drift)->at("version"), "1.1.0");
    // Installed through the queue like any install, and the page told again afterwards.
    EXPECT_FALSE(launcher.events.payloads(kivo::app::install_queue_event).empty());
    // One event from the first round and two from the second: the update found, then the empty
    // list after installing it.
    ASSERT_EQ(told.size(), 3u);
    EXPECT_TRUE(told.back()["updates"].empty()) << told.back().dump();

    // A cancelled watch starts no install.
    registry.set_stable("1.0.0");
    // Goes back to 1.0.0 so that 1.1.0 is an update again.
    launcher.install(drift, "1.0.0");
    registry.set_stable("1.1.0");
    kivo::Cancellation stopped;
    stopped.cancel();
    // Automatic updates are still on, so the cancelled token alone must hold the install back.
    kivo::app::watch_round(launcher.state(), {launcher.desktop, launcher.events}, stopped);
    EXPECT_EQ(launcher.stored(drift)->at("version"), "1.0.0");
}

}  // namespace
