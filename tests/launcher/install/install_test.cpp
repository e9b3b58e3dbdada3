/*
 * Drives installs, size queries, pins, plays, uninstalls and repairs through the test launcher
 * against local registries, then checks the answers, stored records, inventory and files on disk.
 * Releases come from a seeded development registry shared by one suite, or from two small HTTP
 * registries built here: one with a single unsigned release, one whose project signs. The small
 * registries count archive fetches, so a test can show that a refusal or a rebuild caused no
 * transfer. A registry has to be running before its launcher is made, because the launcher is
 * constructed with the registry's base address.
 */
#include "../../support/app_archive.hpp"
#include "../../support/folders.hpp"
#include "../../support/http_server.hpp"
#include "../../support/launcher.hpp"
#include "../../support/seeded_registry.hpp"
#include "kivo/cache.hpp"
#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/launch.hpp"
#include "kivo/library.hpp"
#include "kivo/signing.hpp"
#include "kivo/sys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using kivo::test::Launcher;
using kivo::test::SeededRegistry;
using nlohmann::json;

// In the seeded registry this project's stable channel leads to 1.0.0 and its beta channel to
// 1.1.0. The tests below depend on both numbers and on the two builds sharing part of their
// content.
constexpr std::string_view drift = "copperleaf/drift-lane";

// GoogleTest builds a new fixture object for each test, so the launcher starts afresh while the
// registry lives for the whole suite. The registry's transfer counts therefore carry over from one
// test to the next, and tests must compare them before and after an action instead of expecting
// absolute values.
class InstallFromSeededRegistry : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { registry = std::make_unique<SeededRegistry>(KIVO_DEVREGISTRY); }
    // Ends the registry with the suite's last test rather than during static destruction at
    // program exit.
    static void TearDownTestSuite() { registry.reset(); }

    static inline std::unique_ptr<SeededRegistry> registry;
    // Dereferences the shared pointer while the fixture is being constructed, which works because
    // GoogleTest runs SetUpTestSuite before it constructs the first fixture.
    Launcher launcher{registry->base()};
};

// Walks one library through three installs: stable, then beta, then 1.0.0 by number. After each of
// the first two the answer must equal the stored record; the inventory, in contrast, keeps both
// versions and moves the active mark.
TEST_F(InstallFromSeededRegistry, StableThenBetaRecordTheirChannelsAndAnExactVersionIsStable) {
    const json stable = launcher.install(drift, "stable");
    EXPECT_EQ(stable["project"], drift);
    EXPECT_EQ(stable["version"], "1.0.0");
    EXPECT_EQ(stable["channel"], "stable");
    EXPECT_EQ(stable["pinned"], false);
    EXPECT_EQ(stable["shared"], true);
    EXPECT_EQ(stable["metadata"]["title"], "Drift Lane");
    // The presence check comes first because operator[] on a const json requires the key to exist.
    // It also separates a member stored as null from one left out.
    EXPECT_TRUE(stable.contains("web") && stable["web"].is_null());
    EXPECT_EQ(stable["digest"].get<std::string>().size(), 64u);
    EXPECT_TRUE(stable["size"].is_number_unsigned());
    ASSERT_TRUE(stable["path"].is_string());
    const fs::path bundle = stable["path"].get<std::string>();
    // The library keeps the Linux package's root, its one executable at the top.
    EXPECT_EQ(bundle.filename(), "app");
    EXPECT_TRUE(fs::is_regular_file(bundle / "drift-lane"));
    // The ten members are exactly those checked above, from project to path. Adding a member to
    // the entry means changing this number and, if it matters to callers, adding a check for it.
    EXPECT_EQ(stable.size(), 10u) << stable.dump();
    EXPECT_EQ(launcher.stored(drift), stable);

    const json beta = launcher.install(drift, "beta");
    EXPECT_EQ(beta["version"], "1.1.0");
    EXPECT_EQ(beta["channel"], "beta");
    EXPECT_NE(beta["digest"], stable["digest"]);
    EXPECT_EQ(launcher.stored(drift), beta);
    const auto inventory = launcher.inventory();
    // Installing beta does not replace 1.0.0 in the inventory. Both stay under their
    // "project@version" keys, and only the active flag tells which one is current.
    ASSERT_EQ(inventory.size(), 2u);
    EXPECT_FALSE(inventory.at("copperleaf/drift-lane@1.0.0").active);
    EXPECT_TRUE(inventory.at("copperleaf/drift-lane@1.1.0").active);
    EXPECT_EQ(inventory.at("copperleaf/drift-lane@1.1.0").channel, "beta");

    // Going back by number names no channel, yet the entry says stable even though beta was the
    // channel used last.
    const json exact = launcher.install(drift, "1.0.0");
    EXPECT_EQ(exact["version"], "1.0.0");
    EXPECT_EQ(exact["channel"], "stable");
    EXPECT_EQ(exact["path"], stable["path"]) << "the same content shares its installation";
}

TEST_F(InstallFromSeededRegistry, AnUpdateFetchesOnlyTheChangedPartsAndIsCountedVerified) {
    launcher.install(drift, "stable");
    // The first figure of the pair is bytes served for that version and the second is receipts.
    // Both may already be above zero from other tests in the suite, so only the differences count.
    const auto before = registry->transfers("1.1.0");
    const json update = launcher.install(drift, "beta");
    const auto after = registry->transfers("1.1.0");
    const auto fetched = after.first - before.first;
    EXPECT_GT(fetched, 0);
    // The stable install before it has filled the cache with the parts both versions share. Being
    // under half the archive's size shows that those parts were not fetched again.
    EXPECT_LT(fetched, update["size"].get<std::int64_t>() / 2)
        << "unchanged parts came from the cache";
    EXPECT_EQ(after.second - before.second, 1) << "one receipt for the transfer";
}

TEST_F(InstallFromSeededRegistry, ANewerVersionInstalledBesideAPinnedOneAnswersWithThePinnedOne) {
    const json pinned = launcher.install(drift, "1.0.0", true);
    EXPECT_EQ(pinned["pinned"], true);

    // The pin keeps 1.0.0 current, so asking for 1.1.0 answers with 1.0.0. This answer has seven
    // members and lacks the size, metadata and web of a normal entry, which is why it is compared
    // whole and not with the stored record.
    const json answer = launcher.install(drift, "1.1.0");
    EXPECT_EQ(answer, (json{{"project", drift},
                            {"version", "1.0.0"},
                            {"path", pinned["path"]},
                            {"digest", pinned["digest"]},
                            {"pinned", true},
                            {"channel", "stable"},
                            {"shared", true}}));
    EXPECT_EQ(launcher.stored(drift), pinned);
    const auto inventory = launcher.inventory();
    // The newer version is still installed and recorded, only not active.
    EXPECT_TRUE(inventory.at("copperleaf/drift-lane@1.0.0").active);
    EXPECT_FALSE(inventory.at("copperleaf/drift-lane@1.1.0").active);
}

// The older layout keeps a folder named by digest under data()/installs, while current installs
// are looked up under library_folder()/installs. Its record points at the bundle inside that
// folder, but what must be kept or deleted is the whole folder.
TEST_F(InstallFromSeededRegistry, ReplacingAnOlderLayoutEntryDeletesItsFolderUnlessStillNamed) {
    const std::string old_digest(64, 'c');
    const fs::path folder = launcher.data() / "installs" / old_digest;
    fs::create_directories(folder / "Drift.app/Contents");
    const json older{{"project", drift},
                     {"version", "0.9.0"},
                     {"path", (folder / "Drift.app").string()},
                     {"digest", old_digest}};

    // Another entry naming the same folder keeps it.
    launcher.store(drift, older);
    // Differs from the first record in its project alone, so both name the same path and digest.
    json other = older;
    other["project"] = "copperleaf/other";
    launcher.store("copperleaf/other", other);
    launcher.install(drift, "stable");
    EXPECT_TRUE(fs::exists(folder));

    // Once nothing names it, it goes.
    launcher.store(drift, older);
    // The first install replaced the project's old record, which is why it was stored again just
    // above. With the other project's record removed, that one is the last to name the folder, and
    // replacing it must delete the folder.
    auto store = kivo::app::RecordStore::open(launcher.data());
    ASSERT_TRUE(store->remove(kivo::app::library_kind, "copperleaf/other").has_value());
    launcher.install(drift, "stable");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ((*launcher.stored(drift))["version"], "1.0.0");
}

// One long story in a single library, whose steps depend on their order: the update needs the
// cache left by the first install, the pin steps act on the active 1.1.0, and the uninstalls empty
// the library for the final refusal.
TEST_F(InstallFromSeededRegistry, APlayerInstallsPlaysUpdatesPinsAndRemovesAGame) {
    // A failed action is reported but does not stop the test: the caller then gets a null json.
    // The error is rendered only on failure, since GoogleTest evaluates the streamed message only
    // then.
    const auto run = [&](const json& action) {
        auto result = launcher.run(action);
        EXPECT_TRUE(result) << action.dump() << ": " << result.error().render();
        return result.value_or(json());
    };
    // Finds a version in a fresh library listing and returns a copy of its entry, or null when it
    // is not listed. The uninstall checks below rely on that null.
    const auto listed = [&](std::string_view version) {
        for (const json& entry : run({{"op", "library"}}))
            if (entry["version"] == version)
                return entry;
        return json();
    };
    const json play{{"op", "play_local"}, {"project", drift}};

    // A fresh home installs the signed stable release and pins the project's signing root.
    const json stable = launcher.install(drift, "stable");
    EXPECT_EQ(stable["version"], "1.0.0");
    const auto pin = kivo::signing::pin_path(launcher.folders(), registry->base(), drift);
    ASSERT_TRUE(pin);
    // A file that cannot be read becomes an empty string, so a missing pin fails this length
    // check.
    EXPECT_EQ(kivo::sys::read_file(*pin).value_or("").size(), 64u);

    // Playing opens the installed bundle.
    run(play);
    EXPECT_EQ(launcher.desktop.opened, std::vector<fs::path>{stable["path"].get<std::string>()});

    // The update fetches only the parts that changed, and is what plays next.
    const auto changed = kivo::test::changed_part_bytes(launcher, drift, "1.0.0", "1.1.0");
    // Read after the changed part sizes are worked out, so that any bytes served for that
    // calculation stay out of the update's figure.
    const auto served_before = registry->transfers("1.1.0").first;
    const json update = launcher.install(drift, "beta");
    EXPECT_EQ(update["version"], "1.1.0");
    EXPECT_GT(changed, 0);
    EXPECT_LT(changed, update["size"].get<std::int64_t>() / 2);
    // Stricter than a bound: the bytes served for the update must equal the sum of the changed
    // parts, so a single unchanged part fetched again fails here.
    EXPECT_EQ(registry->transfers("1.1.0").first - served_before, changed);
    run(play);
    EXPECT_EQ(launcher.desktop.opened.back(), update["path"].get<std::string>());
    // An installed version is historical when it is not the active one: with 1.1.0 active, 1.0.0
    // is marked.
    EXPECT_EQ(listed("1.1.0")["historical"], false);
    EXPECT_EQ(listed("1.0.0")["historical"], true);

    // Pinning and unpinning show in the library.
    run({{"op", "pin"}, {"project", drift}, {"pin", true}});
    EXPECT_EQ(listed("1.1.0")["pinned"], true);
    EXPECT_TRUE(launcher.inventory().at("copperleaf/drift-lane@1.1.0").pinned);
    run({{"op", "pin"}, {"project", drift}, {"pin", false}});
    EXPECT_EQ(listed("1.1.0")["pinned"], false);
    EXPECT_FALSE(launcher.inventory().at("copperleaf/drift-lane@1.1.0").pinned);

    // Uninstalling each version deletes its folder and its place in the library.
    for (const json* installed : {&update, &stable}) {
        // The active update goes first and the older stable version second, so the second pass
        // also shows that a version can be removed once the active one is gone.
        run({{"op", "uninstall"}, {"project", drift}, {"version", (*installed)["version"]}});
        const fs::path folder =
            launcher.library_folder() / "installs" / (*installed)["digest"].get<std::string>();
        EXPECT_FALSE(fs::exists(folder)) << folder;
        EXPECT_TRUE(listed((*installed)["version"].get<std::string>()).is_null());
    }
    EXPECT_EQ(run({{"op", "library"}}), json::array());
    const auto gone = launcher.run(play);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().render(), "Game is not in your library");
}

// A project without a native build fails at the release step. The message must arrive without
// added wording, and no library record may be left behind.
TEST_F(InstallFromSeededRegistry, FailuresOfTheStepsPassThroughUnchanged) {
    const auto web_only = launcher.run({{"op", "install"},
                                        {"project", "fernhill/kestrel"},
                                        {"version", "stable"},
                                        {"pin", false}});
    ASSERT_FALSE(web_only.has_value());
    EXPECT_EQ(web_only.error().render(), "No native release");
    EXPECT_FALSE(launcher.stored("fernhill/kestrel"));
}

// A registry of one unsigned native release, 2.0.0, whose document carries neither
// "metadata" nor "web"; it counts the requests it answers.
class PlainRegistry {
  public:
    // Packs the archive once and takes the digest from those same bytes, so the release document
    // and the download agree. Handlers are registered before the server starts, and they capture
    // this object's address, so it must stay where it was built.
    PlainRegistry() {
        const auto tar = kivo::test::game_package().finish();
        const auto packed = kivo::test::gzip(tar);
        archive.assign(packed.begin(), packed.end());
        digest = kivo::digest(archive);
        // Runs before routing and only counts. Returning Unhandled passes the request on to the
        // routes below; a path containing "/artifact/" adds to both counters.
        server.server.set_pre_routing_handler([this](const auto& request, auto&) {
            ++requests;
            if (request.path.find("/artifact/") != std::string::npos)
                ++fetches;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The stable channel and the exact number get the same document. Another selector, such as
        // beta, matches no route and is answered with 404.
        server.server.Get(
            R"(/v2/plain/game/release/(stable|2\.0\.0))", [this](const auto&, auto& response) {
                const json document{
                    {"project", "plain/game"},
                    {"version", "2.0.0"},
                    {"native_targets",
                     {{kivo::target_key, {{"digest", digest}, {"size", archive.size()}}}}}};
                response.set_content(document.dump(), "application/json");
            });
        // No delegation and a legacy mark: the policy under which a first use takes an unsigned
        // release.
        server.server.Get("/v2/plain/game/signing", [](const auto&, auto& response) {
            response.set_content(R"({"delegation":null,"legacy":true})", "application/json");
        });
        server.server.Get("/v1/plain/game/artifact/2.0.0", [this](const auto&, auto& response) {
            response.set_content(archive, "application/octet-stream");
        });
        server.server.Post("/v2/plain/game/receipt", [](const auto&, auto& response) {
            response.set_content("{}", "application/json");
        });
        server.start();
    }

    std::string archive;
    std::string digest;
    // Atomic because the server's threads count while the test's thread reads.
    std::atomic<int> requests{0};
    std::atomic<int> fetches{0};
    // Declared last so that it is destroyed first: its handlers use the archive, the digest and
    // the counters above.
    kivo::test::LoopbackServer server;
};

TEST(Install, AReleaseWithoutMetadataOrWebStoresBothAsNull) {
    PlainRegistry registry;
    Launcher launcher(registry.server.base());
    const json entry = launcher.install("plain/game", "stable");
    EXPECT_TRUE(entry.contains("metadata") && entry["metadata"].is_null()) << entry.dump();
    EXPECT_TRUE(entry.contains("web") && entry["web"].is_null()) << entry.dump();
    EXPECT_EQ(entry["digest"], registry.digest);
    EXPECT_EQ(entry["size"], registry.archive.size());
    EXPECT_EQ(launcher.stored("plain/game"), entry);
}

// The details' figures come from the release document and its manifest alone: the archive's
// size, and for the incremental sample what the gzip trailer in its inline tail says it
// unpacks to (the tar: the files and their headers). A whole-file release does not say.
TEST_F(InstallFromSeededRegistry, ABuildsSizesAreKnownBeforeItsInstallWithoutAnArchiveByte) {
    // Holds bytes and receipts together, so the comparison below rules out both a partial transfer
    // and a receipt.
    const auto before = registry->transfers("1.0.0");
    const auto sizes = launcher.run({{"op", "sizes"}, {"project", drift}, {"version", "stable"}});
    ASSERT_TRUE(sizes) << sizes.error().message();
    EXPECT_EQ(registry->transfers("1.0.0"), before) << "nothing was downloaded";
    EXPECT_EQ((*sizes)["version"], "1.0.0");

    const json entry = launcher.install(drift, "stable");
    EXPECT_EQ((*sizes)["download"], entry["size"]);
    // Directories count as entries but add no bytes to files, because a tar gives a directory a
    // header as well.
    std::uint64_t files = 0;
    std::uint64_t entries = 0;
    for (const auto& item : fs::recursive_directory_iterator(entry["path"].get<std::string>())) {
        ++entries;
        if (item.is_regular_file())
            files += item.file_size();
    }
    ASSERT_TRUE((*sizes)["on_disk"].is_number_unsigned()) << sizes->dump();
    const auto unpacked = (*sizes)["on_disk"].get<std::uint64_t>();
    EXPECT_GE(unpacked, files);
    // In a tar, a 512-byte header and at most 511 bytes of padding keep an entry's overhead under
    // 1024. The extra entry allows for the root and 10240 for the archive's end. With 300 bytes in
    // three files and one directory, the limit is 300 + 1024 * 5 + 10240 = 15660.
    EXPECT_LE(unpacked, files + 1024 * (entries + 1) + 10240);

    // This release is served as one whole file, so its size to download is known but its unpacked
    // size is null, and finding that out must not fetch the archive.
    PlainRegistry plain;
    Launcher other(plain.server.base());
    const auto whole =
        other.run({{"op", "sizes"}, {"project", "plain/game"}, {"version", "stable"}});
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ((*whole)["download"], plain.archive.size());
    EXPECT_TRUE((*whole)["on_disk"].is_null());
    EXPECT_EQ(plain.fetches, 0);
}

// A registry of one project that signs: 1.0.0 signed, 0.9.0 from before it signed, and
// 2.0.0 unsigned. Each version's policy carries the project's delegation and a "legacy"
// flag the test sets; the registry counts the archive fetches of each version.
class SigningRegistry {
  public:
    // One version's archive and digest. The proof stays null for an unsigned version, and the
    // release document then leaves the member out.
    struct Build {
        std::string archive;
        std::string digest;
        json proof;
    };

    // Builds a chain of two keys: the root key delegates the project to a second key, and that
    // second key signs 1.0.0. The policy hands out the delegation, so a launcher can tie the proof
    // back to the root it pins.
    SigningRegistry() {
        const auto root = kivo::signing::KeyPair::generate().value();
        const auto key = kivo::signing::KeyPair::generate().value();
        const auto delegation =
            kivo::signing::delegate(root, "signed/game", 1, key.public_hex()).value();
        policy_delegation = kivo::signing::encode(delegation);
        for (const char* version : {"0.9.0", "1.0.0", "2.0.0"}) {
            // The version is written into the packaged script so that the three archives differ in
            // bytes and digest. With equal contents, the check for a 2.0.0 install folder would
            // say nothing about which version was installed.
            const auto packed = kivo::test::gzip(
                kivo::test::game_package(std::string("#!/bin/sh\n# ") + version + "\n").finish());
            Build& build = builds[version];
            build.archive.assign(packed.begin(), packed.end());
            build.digest = kivo::digest(build.archive);
            // The signature covers project, version, target, digest and size together, so the
            // proof cannot be moved to another build.
            if (std::string_view(version) == "1.0.0")
                build.proof = kivo::signing::encode(
                    kivo::signing::sign(key, delegation, "signed/game", version,
                                        std::string(kivo::target_key), build.digest,
                                        build.archive.size())
                        .value());
            legacy[version] = false;
        }
        // Only three-part numbers match, so this registry serves no channels and tests must
        // install by exact version.
        server.server.Get(
            R"(/v2/signed/game/release/(\d+\.\d+\.\d+))",
            [this](const httplib::Request& request, httplib::Response& response) {
                // Read without the lock because builds is filled before the server starts and not
                // changed afterwards, unlike legacy and fetches.
                const auto found = builds.find(request.matches[1]);
                if (found == builds.end()) {
                    response.status = 404;
                    return;
                }
                json blob{{"digest", found->second.digest}, {"size", found->second.archive.size()}};
                if (!found->second.proof.is_null())
                    blob["proof"] = found->second.proof;
                response.set_content(json{{"project", "signed/game"},
                                          {"version", found->first},
                                          {"native_targets", {{kivo::target_key, blob}}}}
                                         .dump(),
                                     "application/json");
            });
        server.server.Get("/v2/signed/game/signing", [this](const httplib::Request& request,
                                                            httplib::Response& response) {
            // The lock is needed even for this lookup: operator[] inserts false for a version not
            // seen before, and a test may be changing the flag meanwhile.
            std::lock_guard lock(mutex);
            const std::string version = request.get_param_value("version");
            response.set_content(
                json{{"delegation", policy_delegation}, {"legacy", legacy[version]}}.dump(),
                "application/json");
        });
        server.server.Get(R"(/v1/signed/game/artifact/([^/?]+))",
                          [this](const httplib::Request& request, httplib::Response& response) {
                              std::lock_guard lock(mutex);
                              // Counted before the bytes are sent, so a transfer that is broken
                              // off still shows as a fetch.
                              ++fetches[request.matches[1]];
                              response.set_content(builds.at(request.matches[1]).archive,
                                                   "application/octet-stream");
                          });
        server.server.Post("/v2/signed/game/receipt", [](const auto&, auto& response) {
            response.set_content("{}", "application/json");
        });
        server.start();
    }

    void set_legacy(const std::string& version, bool flag) {
        std::lock_guard lock(mutex);
        legacy[version] = flag;
    }
    // A version that was not fetched reads as 0, because operator[] creates the missing count.
    int fetched(const std::string& version) {
        std::lock_guard lock(mutex);
        return fetches[version];
    }

    std::map<std::string, Build> builds;
    nlohmann::ordered_json policy_delegation;
    // Guards legacy and fetches, which the test's thread and the server's threads both use.
    std::mutex mutex;
    std::map<std::string, bool> legacy;
    std::map<std::string, int> fetches;
    // Last member, so it is destroyed before the maps and the mutex its handlers use.
    kivo::test::LoopbackServer server;
};

TEST(Install, ASignedProjectStaysSignedWhateverTheRegistrySaysLater) {
    // The first install pins the project's root: a signed release, or a release from before
    // the project signed, which the policy marks legacy and a first use takes unsigned.
    for (const std::string first : {"1.0.0", "0.9.0"}) {
        SCOPED_TRACE(first);
        SigningRegistry registry;
        // Set in both passes, so the pass that starts with 1.0.0 also shows that a pinned root
        // outweighs the legacy mark on 0.9.0.
        registry.set_legacy("0.9.0", true);
        Launcher launcher(registry.server.base());
        const json installed = launcher.install("signed/game", first);
        ASSERT_EQ(installed["version"], first);
        ASSERT_TRUE(fs::exists(
            *kivo::signing::pin_path(launcher.folders(), registry.server.base(), "signed/game")));

        // The registry now calls the unsigned 2.0.0 legacy too; nor is the unsigned 0.9.0
        // taken again (even when it was the first install) once the root is pinned, not even
        // after the game is uninstalled.
        registry.set_legacy("2.0.0", true);
        const json install_newer{
            {"op", "install"}, {"project", "signed/game"}, {"version", "2.0.0"}, {"pin", false}};
        const json install_older{
            {"op", "install"}, {"project", "signed/game"}, {"version", "0.9.0"}, {"pin", false}};
        const json uninstall{{"op", "uninstall"}, {"project", "signed/game"}, {"version", first}};
        // The two unsigned versions are tried while the first install is present, then again after
        // the uninstall. Of the five actions only the uninstall may succeed, and it is recognised
        // by its address.
        for (const json* action :
             {&install_newer, &install_older, &uninstall, &install_newer, &install_older}) {
            const auto result = launcher.run(*action);
            if (action == &uninstall) {
                ASSERT_TRUE(result) << result.error().render();
                continue;
            }
            ASSERT_FALSE(result) << action->dump();
            EXPECT_EQ(result.error().render(), "Native release signature verification failed");
        }
        EXPECT_EQ(registry.fetched("2.0.0"), 0) << "refused before any archive byte";
        // The single fetch in the second pass belongs to the first install, made before the root
        // was pinned. The two later refusals add nothing.
        EXPECT_EQ(registry.fetched("0.9.0"), first == "0.9.0" ? 1 : 0);
        // The uninstall removed the only entry, so anything found here would come from an install
        // that should have been refused.
        EXPECT_TRUE(launcher.inventory().empty());
        EXPECT_FALSE(launcher.stored("signed/game"));
        EXPECT_FALSE(fs::exists(launcher.library_folder() / "installs" /
                                registry.builds.at("2.0.0").digest));
        EXPECT_TRUE(launcher.desktop.opened.empty());
        const auto play = launcher.run({{"op", "play_local"}, {"project", "signed/game"}});
        ASSERT_FALSE(play);
        EXPECT_TRUE(launcher.desktop.opened.empty());
    }
}

TEST_F(InstallFromSeededRegistry, AnInstallReportsEachPhaseAsInstallProgressEvents) {
    launcher.install(drift, "stable");
    const auto events = launcher.events.payloads("install-progress");
    ASSERT_FALSE(events.empty());
    std::vector<std::string> phases;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const json& event = events[i];
        std::vector<std::string> members;
        for (const auto& [name, value] : event.items())
            members.push_back(name);
        // A json object iterates its members in name order, so this comparison is exact: an added,
        // missing or renamed member fails it.
        EXPECT_EQ(members, (std::vector<std::string>{"bytes_per_second", "done", "phase", "project",
                                                     "seconds_left", "total", "version"}));
        EXPECT_EQ(event["project"], drift);
        EXPECT_EQ(event["version"], "1.0.0");
        EXPECT_TRUE(event["done"].is_number_unsigned() && event["total"].is_number_unsigned());
        EXPECT_LE(event["done"], event["total"]);
        EXPECT_TRUE(event["bytes_per_second"].is_number());
        EXPECT_TRUE(event["seconds_left"].is_null() || event["seconds_left"].is_number());
        const std::string phase = event["phase"];
        // Records a phase only when it changes: download, download, verify gives download, verify.
        // Returning to an earlier phase would add it a second time and fail the final comparison.
        if (phases.empty() || phases.back() != phase)
            phases.push_back(phase);
        // True for the last event of a phase, meaning there is no next event or the next one has
        // another phase. The index test comes first so that the access to i + 1 stays within the
        // list.
        if (i + 1 == events.size() || events[i + 1]["phase"] != phase) {
            EXPECT_EQ(event["done"], event["total"]) << phase << " ends at 100 %";
        }
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"download", "verify", "unpack", "check"}));
}

// Installs with a pin so that the later inventory comparison can show that a repair keeps it.
TEST(Repair, ADamagedGameIsRebuiltFromTheCacheWithoutARequestAndPlaysAgain) {
    PlainRegistry registry;
    Launcher launcher(registry.server.base());
    const json entry = launcher.install("plain/game", "stable", true);
    const fs::path bundle = entry["path"].get<std::string>();
    const auto inventory = launcher.inventory();
    const json play{{"op", "play_local"}, {"project", "plain/game"}};
    const json repair{{"op", "repair"}, {"project", "plain/game"}, {"version", "2.0.0"}};

    // Damages the tree in three ways: a changed file, an added one and a missing one. Each
    // temporary stream closes at the end of its statement, so the bytes are on disk before the
    // launcher looks.
    std::ofstream(bundle / "game", std::ios::app) << "tampered";
    std::ofstream(bundle / "data/added") << "new";
    fs::remove(bundle / "data/level1");
    const auto refused = launcher.run(play);
    ASSERT_FALSE(refused);
    // The way out is named: the Library's repair, or the action that does it.
    EXPECT_EQ(refused.error().render(),
              "Invalid or damaged installation of plain/game 2.0.0: repair it from the Library, "
              "or run kivo-launcher action "
              "'{\"op\":\"repair\",\"project\":\"plain/game\",\"version\":\"2.0.0\"}'");
    EXPECT_EQ(refused.error().kind(), kivo::FailureKind::damaged_install);

    // Taken after the install, so equality below means that the repair asked for nothing, neither
    // the release document nor the signing policy.
    const int requests = registry.requests;
    const auto repaired = launcher.run(repair);
    ASSERT_TRUE(repaired) << repaired.error().render();
    EXPECT_EQ(registry.requests, requests) << "the cached archive needs no network at all";
    // The damaged, added and missing files are reported alike, as sorted paths relative to the
    // bundle.
    EXPECT_EQ(*repaired, (json{{"differed", {"data/added", "data/level1", "game"}},
                               {"path", bundle.string()},
                               {"project", "plain/game"},
                               {"version", "2.0.0"}}));
    ASSERT_TRUE(launcher.run(play));
    EXPECT_EQ(launcher.desktop.opened.back(), bundle);
    EXPECT_EQ(launcher.inventory(), inventory) << "entry, pin and channel stay as they were";
    EXPECT_EQ(launcher.stored("plain/game"), entry);
    const auto events = launcher.events.payloads("install-progress");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["phase"], "check");
    EXPECT_EQ(events.back()["version"], "2.0.0");

    // A version the library does not hold, or a channel, names the version there is.
    const std::pair<std::string, std::string> asked[] = {
        {"1.0.0", "plain/game has no 1.0.0 installed; installed: 2.0.0"},
        {"stable", "Name an installed version, not the stable channel: plain/game has 2.0.0 "
                   "installed"},
        {"beta", "Name an installed version, not the beta channel: plain/game has 2.0.0 "
                 "installed"},
    };
    for (const auto& [version, text] : asked) {
        const auto unknown =
            launcher.run({{"op", "repair"}, {"project", "plain/game"}, {"version", version}});
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().render(), text);
        EXPECT_EQ(unknown.error().kind(), kivo::FailureKind::not_found);
    }
    // The project is missing and the version is a channel name. The answer is about the library,
    // so an absent project is reported ahead of an unusable version.
    const auto none =
        launcher.run({{"op", "repair"}, {"project", "plain/other"}, {"version", "stable"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().render(), "Game is not in your library");
}

TEST(Repair, AGameThatRewritesItsFilesAndTheirChecksumIsRefusedAndRepaired) {
    PlainRegistry registry;
    Launcher launcher(registry.server.base());
    const json entry = launcher.install("plain/game", "stable");
    const fs::path root = entry["path"].get<std::string>();
    const fs::path recorded = root.parent_path() / "checksum";
    const std::string original = kivo::sys::read_file(recorded).value();
    const json play{{"op", "play_local"}, {"project", "plain/game"}};
    ASSERT_TRUE(launcher.run(play));

    // What a game running as the player can do: change itself and record the change.
    std::ofstream(root / "game", std::ios::app) << "\n# changed by the game\n";
    // Once this value is written, the tree and the checksum file beside it agree again. The
    // refusal below therefore cannot come from comparing those two; play has to hold the tree
    // against something else.
    const auto rewritten = kivo::launch::app_tree_checksum(root);
    ASSERT_TRUE(rewritten);
    std::ofstream(recorded, std::ios::trunc) << *rewritten;
    const auto refused = launcher.run(play);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), kivo::FailureKind::damaged_install);
    EXPECT_TRUE(refused.error().render().starts_with(
        "Invalid or damaged installation of plain/game 2.0.0: repair it from the Library"));
    EXPECT_EQ(launcher.desktop.opened.size(), 1u) << "the changed game did not start";

    const auto repaired =
        launcher.run({{"op", "repair"}, {"project", "plain/game"}, {"version", "2.0.0"}});
    ASSERT_TRUE(repaired) << repaired.error().render();
    EXPECT_EQ((*repaired)["differed"], json::array({"game"}));
    // The repair must restore the checksum file as well as the game, or the altered value would
    // stay recorded beside a whole tree.
    EXPECT_EQ(kivo::sys::read_file(recorded).value_or(""), original);
    ASSERT_TRUE(launcher.run(play));
    EXPECT_EQ(launcher.desktop.opened.size(), 2u);
}

TEST(Repair, AMissingOrDamagedCachedArchiveIsDownloadedAndVerifiedAgain) {
    PlainRegistry registry;
    Launcher launcher(registry.server.base());
    const json entry = launcher.install("plain/game", "stable");
    const fs::path bundle = entry["path"].get<std::string>();
    // The archive is filed under its digest in the cache of home_folders(), not in the launcher's
    // library.
    const fs::path cached =
        *kivo::cache::root(kivo::test::home_folders()) / "archives" / registry.digest;
    const json repair{{"op", "repair"}, {"project", "plain/game"}, {"version", "2.0.0"}};

    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "missing");
        // In the second pass this removes the archive that the first repair put back.
        fs::remove(cached);
        if (damaged)
            std::ofstream(cached) << std::string(registry.archive.size(), 'x');
        // Gives the repair one difference to report. The previous pass ended with a whole tree, so
        // this file is the only one listed.
        std::ofstream(bundle / "data/added") << "new";
        const int fetches = registry.fetches;
        const auto repaired = launcher.run(repair);
        ASSERT_TRUE(repaired) << repaired.error().render();
        // Exactly one more fetch: the bad or absent copy is not used, and the download is not
        // repeated.
        EXPECT_EQ(registry.fetches, fetches + 1);
        EXPECT_EQ((*repaired)["differed"], json::array({"data/added"}));
        EXPECT_TRUE(launcher.run({{"op", "play_local"}, {"project", "plain/game"}}));
        EXPECT_EQ(kivo::sys::read_file(cached).value_or(""), registry.archive)
            << "the verified archive is cached again";
    }
}

}  // namespace
