/*
 * Checks how the client moves a project's stable channel, runs a staged rollout and reads
 * statistics, comparing exact error texts and the JSON that comes back. One fixture works against
 * a development registry; the other plays scripted answers and then compares the requests that
 * were received. Both delete the publisher key in SetUp, because the desktop key store outlives a
 * single test, so a test has to store the key before any call meant to get past the key lookup.
 * Within a test the order of calls matters: later expectations build on the channel, rollout and
 * key state left by earlier ones.
 */
#include "../devregistry/registry_fixture.hpp"
#include "../support/launcher.hpp"
#include "../support/scripted_registry.hpp"
#include "kivo/key_store.hpp"
#include "kivo/signing.hpp"
#include "kivo_client/registry.hpp"
#include "kivo_client/release_management.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kivo::test::ScriptedRegistry;
using nlohmann::json;
using Answer = ScriptedRegistry::Answer;

// Turns a result into text so that one comparison checks both that a call failed and why. An
// unexpected success shows up as "(success)" in the failure message, and error() is read only on a
// failure.
std::string outcome(const kivo::Outcome<json>& result) {
    return result ? std::string("(success)") : result.error().render();
}

// Selecting, rollouts and statistics all stop with this same text when no key is stored. It is
// compared whole, so a change of wording in either half fails tests in both fixtures.
const std::string no_key =
    "Connect a publisher key first: The specified item could not be found in the key store";

// fernhill/kestrel at a real development registry: 1.0.0 stable, 1.1.0 and 2.0.0 published
// after it. The publisher key is in the desktop key store only once a test stores it.
class ReleaseManagement : public kivo::test::DevRegistry {
  protected:
    // The base set-up has to come first, since the client and the key store entry both depend on
    // base(). The key is only held in memory here; store_key() puts it where the client looks for
    // it.
    void SetUp() override {
        DevRegistry::SetUp();
        key = kestrel_releases();
        client.emplace(base());
        // A key left by an earlier test at the same port must not count.
        ASSERT_TRUE(kivo::key_store::delete_publisher_key(keys, base(), "fernhill"));
    }
    // The entry is filed under the registry's address and the namespace alone, without the
    // project, and must match what SetUp deletes.
    void store_key() {
        ASSERT_TRUE(kivo::key_store::store_publisher_key(keys, base(), "fernhill", key));
    }
    // previous is the version the caller believes to be stable, and nullopt stands for having seen
    // none. The change goes ahead only if that still matches the registry.
    kivo::Outcome<json> select(const std::string& version,
                               const std::optional<std::string>& previous,
                               const std::string& project = "fernhill/kestrel") {
        return client->select(project, version, previous, keys);
    }
    // The defaults let status, promote and cancel be called by name alone. The share is given in
    // whole percent, while the registry's answer holds it in basis points.
    kivo::Outcome<json> rollout(const std::string& action,
                                const std::optional<std::string>& version = std::nullopt,
                                std::optional<std::uint8_t> percent = std::nullopt) {
        return kivo::client::manage_rollout(*client, keys, "fernhill/kestrel", action, version,
                                            percent);
    }
    // Reads the channel with a plain request instead of through the client under test, so a wrong
    // answer from the client cannot hide a wrong state. The conversion to a string throws if
    // stable is null.
    std::string stable() {
        return get("/v2/fernhill/kestrel/releases").document()["channels"]["stable"];
    }

    std::string key;
    // Optional because the client needs the registry's address, which SetUp supplies; it is empty
    // until then.
    std::optional<kivo::client::RegistryClient> client;
    kivo::key_store::KeyStore& keys = kivo::key_store::desktop();
};

// The malformed arguments and the failed comparison are all tried before a key is stored, which
// shows that those checks come before the key lookup.
TEST_F(ReleaseManagement, SelectMovesStableOnlyFromTheVersionThePublisherSaw) {
    EXPECT_EQ(outcome(select("stable", "1.0.0")), "Select an exact version");
    EXPECT_EQ(outcome(select("1.2", "1.0.0")), "Expected a release version");
    EXPECT_EQ(outcome(select("1.1.0", "1.0.0", "Fernhill/kestrel")), "Expected namespace/project");
    EXPECT_EQ(outcome(select("1.1.0", std::nullopt)), "Stable changed; refresh and confirm again")
        << "the key is looked up only once the comparison holds";
    EXPECT_EQ(outcome(select("1.1.0", "1.0.0")), no_key);
    store_key();

    // The same comparison must also hold once a key is there: neither claiming no stable version
    // nor naming a wrong one may move the channel.
    EXPECT_EQ(outcome(select("1.1.0", std::nullopt)), "Stable changed; refresh and confirm again");
    EXPECT_EQ(outcome(select("1.1.0", "0.9.0")), "Stable changed; refresh and confirm again");
    EXPECT_EQ(stable(), "1.0.0");
    const auto moved = select("1.1.0", "1.0.0");
    ASSERT_TRUE(moved) << moved.error().render();
    EXPECT_EQ((*moved)["channels"]["stable"], "1.1.0") << "the history read after the change";
    // 1.0.0 was the right previous version until the call above moved stable to 1.1.0. Someone
    // still looking at the old state must not overwrite that move.
    EXPECT_EQ(outcome(select("2.0.0", "1.0.0")), "Stable changed; refresh and confirm again");
    // Here the previous version is right, so the call gets past the comparison and fails on the
    // unpublished target, leaving stable where it was.
    EXPECT_EQ(outcome(select("9.0.0", "1.1.0")),
              "The registry has no public release 9.0.0 of fernhill/kestrel: publish it first, or "
              "choose one of the project's public releases (http status: 404: Unknown release "
              "fernhill/kestrel@9.0.0)");
    EXPECT_EQ(stable(), "1.1.0");
}

TEST_F(ReleaseManagement, RolloutsRunFromStartToPromotion) {
    EXPECT_EQ(outcome(rollout("bogus")), no_key) << "the key is looked up before the options";
    store_key();
    // 101 is the first whole share above the range. The status call after it confirms that no
    // rollout was begun.
    EXPECT_EQ(outcome(rollout("start", "2.0.0", 101)),
              "Invalid rollout options: the share must be from 0 to 100");
    EXPECT_TRUE(rollout("status").value()["rollout"].is_null());
    const auto started = rollout("start", "2.0.0", 30);
    ASSERT_TRUE(started) << started.error().render();
    // The baseline is the version that was stable at the start, and 30 percent becomes 30 * 100 =
    // 3000 basis points.
    EXPECT_EQ((*started)["rollout"],
              (json{{"baseline", "1.0.0"}, {"candidate", "2.0.0"}, {"basis_points", 3000}}));
    EXPECT_EQ(outcome(rollout("start", "1.1.0", 5)),
              "The registry refused the change to fernhill/kestrel (http status: 409: A rollout "
              "is running already)");
    // No version is passed, since set changes the share of the rollout already running: 60 percent
    // gives 6000.
    EXPECT_EQ(rollout("set", std::nullopt, 60).value()["rollout"]["basis_points"], 6000);
    // 1.0.0 is still stable during the rollout, so the comparison passes and the refusal comes
    // from the running rollout alone.
    EXPECT_EQ(outcome(select("1.1.0", "1.0.0")),
              "The registry refused the change to fernhill/kestrel (http status: 409: A rollout "
              "is running; promote or cancel it first)")
        << "while a rollout runs, stable moves only through it";
    // Promotion does two things at once: it ends the rollout and makes its candidate stable.
    EXPECT_TRUE(rollout("promote").value()["rollout"].is_null());
    EXPECT_EQ(stable(), "2.0.0");
}

TEST_F(ReleaseManagement, AVersionPlayersCouldNotVerifyIsNeitherMadeStableNorRolledOut) {
    namespace signing = kivo::signing;
    store_key();
    // 1.2.0 native and unsigned, then the project signs 2.1.0; 2.2.0 is unsigned after that,
    // as a registry that let it through would hold it.
    const auto package = [&](const std::string& text) {
        // The upload has to come first because its answer supplies the blob entry, whose digest
        // and size are signed further down.
        auto blob = upload("fernhill/kestrel", key, text);
        return json{{"native_targets", {{"macos-aarch64", blob}}}, {"web", nullptr}};
    };
    ASSERT_EQ(publish("fernhill/kestrel", "1.2.0", key, package("unsigned before"), false), 201);
    const auto root = signing::KeyPair::generate().value();
    const auto release = signing::KeyPair::generate().value();
    // The root key vouches for the release key for this one project; builds are then signed with
    // the release key, not the root.
    const auto delegation =
        signing::delegate(root, "fernhill/kestrel", 1, release.public_hex()).value();
    auto signed_manifest = package("signed");
    // A reference, so the proof written below lands in signed_manifest itself before it is
    // published.
    auto& blob = signed_manifest["native_targets"]["macos-aarch64"];
    // The signature covers the project, version, target, digest and size together, so a proof made
    // for one build does not fit another.
    blob["proof"] = signing::encode(
        signing::sign(release, delegation, "fernhill/kestrel", "2.1.0", "macos-aarch64",
                      blob["digest"].get<std::string>(), blob["size"].get<std::uint64_t>())
            .value());
    ASSERT_EQ(publish("fernhill/kestrel", "2.1.0", key, signed_manifest, false), 201);
    // Opens the registry's own data directory to insert 2.2.0 directly, without going through the
    // publish request.
    auto store = kivo::devregistry::Store::open(dir / "data");
    ASSERT_TRUE(store) << store.error().display();
    ASSERT_TRUE(store->insert_release("fernhill/kestrel", "2.2.0", package("unsigned after").dump(),
                                      false));

    const std::string unverifiable =
        "players who trust the project's root could not verify its macos-aarch64 build: Native "
        "release signature verification failed";
    EXPECT_EQ(outcome(select("2.2.0", "1.0.0")),
              "Version 2.2.0 of fernhill/kestrel cannot be made stable: " + unverifiable);
    // Starting a rollout applies the same check as selecting; only the first half of the message
    // differs. Neither refusal may leave a trace, as the next two expectations confirm.
    EXPECT_EQ(outcome(rollout("start", "2.2.0", 10)),
              "Version 2.2.0 of fernhill/kestrel cannot be rolled out: " + unverifiable);
    EXPECT_EQ(stable(), "1.0.0");
    EXPECT_TRUE(rollout("status").value()["rollout"].is_null());

    // A signed release verifies. An unsigned one from before the project signed is taken
    // only by a launcher meeting the project for the first time, not by players who pinned
    // its root, so it is refused too.
    EXPECT_TRUE(rollout("start", "2.1.0", 10)) << "signed";
    // Cancelling drops the candidate without moving stable, so 1.0.0 is still the right previous
    // version for the next call and only verification can refuse it.
    EXPECT_TRUE(rollout("cancel"));
    EXPECT_EQ(outcome(select("1.2.0", "1.0.0")),
              "Version 1.2.0 of fernhill/kestrel cannot be made stable: " + unverifiable);
    EXPECT_EQ(stable(), "1.0.0");
}

TEST_F(ReleaseManagement, AnalyticsHandsTheStatisticsOnUnchanged) {
    EXPECT_EQ(outcome(kivo::client::project_analytics(*client, keys, "fernhill/kestrel")), no_key);
    // Still without a key, yet the error is about the name: the project is checked before the key
    // is looked up.
    EXPECT_EQ(outcome(kivo::client::project_analytics(*client, keys, "fernhill")),
              "Expected namespace/project");
    store_key();
    const auto statistics = kivo::client::project_analytics(*client, keys, "fernhill/kestrel");
    ASSERT_TRUE(statistics) << statistics.error().render();
    // The expected value is fetched separately with the key as a bearer token, so a field dropped
    // or reshaped by the client would show.
    EXPECT_EQ(*statistics, get("/v2/fernhill/kestrel/analytics", bearer(key)).document());
    EXPECT_EQ((*statistics)["rows"], json::array());
}

TEST_F(ReleaseManagement, TheLauncherRoutesTheThreeActions) {
    store_key();
    kivo::test::Launcher launcher(base());
    EXPECT_EQ(launcher
                  .run({{"op", "select"},
                        {"project", "fernhill/kestrel"},
                        {"version", "1.1.0"},
                        {"previous", "1.0.0"}})
                  .value()["channels"]["stable"],
              "1.1.0");
    // Follows the selection above, so this rollout starts from 1.1.0. A share of 5 percent comes
    // back as 500 basis points.
    EXPECT_EQ(launcher
                  .run({{"op", "rollout"},
                        {"project", "fernhill/kestrel"},
                        {"action", "start"},
                        {"version", "2.0.0"},
                        {"percent", 5}})
                  .value()["rollout"]["basis_points"],
              500);
    // A rollout is running, so set has something to act on; the explicit null share is what makes
    // the options invalid.
    EXPECT_EQ(outcome(launcher.run({{"op", "rollout"},
                                    {"project", "fernhill/kestrel"},
                                    {"action", "set"},
                                    {"percent", nullptr}})),
              "Invalid rollout options");
    EXPECT_TRUE(launcher.run({{"op", "analytics"}, {"project", "fernhill/kestrel"}})
                    .value()
                    .contains("rows"));
}

// A registry that answers from a script, for what the development registry never does.
class ScriptedSelection : public ::testing::Test {
  protected:
    // Project and target are fixed, leaving the previous version as the only thing a test varies.
    kivo::Outcome<json> select(const std::optional<std::string>& previous) {
        return client.select("a/b", "1.1.0", previous, kivo::key_store::desktop());
    }
    // Gives one line per request, in order of arrival. A missing authorization is written out as
    // "(none)", so sending the key where it is not needed fails the comparison too.
    std::vector<std::string> requests() const {
        std::vector<std::string> seen;
        for (const auto& request : registry.seen())
            seen.push_back(request.method + " " + request.target + " " +
                           request.authorization.value_or("(none)"));
        return seen;
    }

    void SetUp() override {
        // A key left by an earlier test at the same port must not count.
        ASSERT_TRUE(kivo::key_store::delete_publisher_key(kivo::key_store::desktop(),
                                                          registry.base(), "a"));
    }

    // Must stay declared before client, which is initialised from its address.
    ScriptedRegistry registry;
    kivo::client::RegistryClient client{registry.base()};
};

TEST_F(ScriptedSelection, SendsTheChangeOnceBetweenTwoHistoryReads) {
    ASSERT_TRUE(kivo::key_store::store_publisher_key(kivo::key_store::desktop(), registry.base(),
                                                     "a", "KEY"));
    const json before{{"channels", {{"stable", nullptr}}}};
    const json after{{"channels", {{"stable", "1.1.0"}}}, {"releases", json::array()}};
    // The first selection uses one answer and stops at the comparison. The second uses the other
    // two, one before the change and one after it.
    registry.on("/v2/a/b/releases",
                {{200, before.dump()}, {200, before.dump()}, {200, after.dump()}});
    // The body is deliberately not JSON: the result comes from the history read afterwards, so the
    // change counts as done on its status alone.
    registry.on("/v1/a/b/rollback/1.1.0", {{200, "not even json"}});
    EXPECT_EQ(outcome(select("1.0.0")), "Stable changed; refresh and confirm again")
        << "a stable version given where the registry has none";
    // A null stable channel matches nullopt, and the whole second history document is handed back.
    EXPECT_EQ(select(std::nullopt).value(), after);
    // Between the comparison and the change, the version is read as players read it.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /v2/a/b/releases (none)",
                                                    "GET /v2/a/b/releases (none)",
                                                    "GET /v2/a/b/release/1.1.0 (none)",
                                                    "PUT /v1/a/b/rollback/1.1.0 Bearer KEY",
                                                    "GET /v2/a/b/releases (none)"}));

    // A failed change is not tried again, and the history is not read after it.
    const json current{{"channels", {{"stable", "1.0.0"}}}};
    registry.on("/v2/a/b/releases", {{200, current.dump()}});
    // The 200 waiting behind the 503 would turn a second attempt into a success, so the expected
    // error also proves there was none.
    registry.on("/v1/a/b/rollback/1.1.0", {{503, "{}"}, {200, "{}"}});
    // The requests made so far stay on record, so only the difference counts: the history, the
    // version and the one failed change make three.
    const auto seen = registry.seen().size();
    EXPECT_EQ(outcome(select("1.0.0")),
              "The registry failed to answer the change to a/b: try again later (http status: "
              "503)");
    EXPECT_EQ(registry.seen().size(), seen + 3);
}

TEST_F(ScriptedSelection, NothingIsSentWithoutAKeyButTheHistoryRead) {
    // There is no stable entry at all here, which counts as no stable version just as null does,
    // so the call reaches the key lookup.
    registry.json("/v2/a/b/releases", json{{"channels", json::object()}});
    EXPECT_EQ(outcome(select(std::nullopt)), no_key);
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /v2/a/b/releases (none)"});
    // Even status, which changes nothing, needs the key.
    EXPECT_EQ(outcome(kivo::client::manage_rollout(client, kivo::key_store::desktop(), "a/b",
                                                   "status", std::nullopt, std::nullopt)),
              no_key);
    EXPECT_EQ(outcome(kivo::client::project_analytics(client, kivo::key_store::desktop(), "a/b")),
              no_key);
    EXPECT_EQ(registry.seen().size(), 1u) << "no rollout or statistics request without a key";
}

}  // namespace
