/*
 * Exercises the publishing side of the launcher: checking a recipe and turning it into publish
 * options, sending account requests that keep a publisher key, and releasing builds that are then
 * installed and played. The first tests work on files in a temporary folder or talk to loopback
 * servers whose answers they script. The fixture tests, built when KIVO_DEVREGISTRY is defined,
 * share one development registry for the whole suite and start from a fresh launcher and folder
 * each. Because that registry and the desktop key store outlive a single test, each test works in
 * a namespace of its own. Publishing depends on a key already being stored, so those tests sign up
 * or store one before they expect success.
 */
#include "../../support/app_archive.hpp"
#include "../../support/files.hpp"
#include "../../support/http_server.hpp"
#include "../../support/launcher.hpp"
#include "../../support/recording_events.hpp"
#include "../../support/seeded_registry.hpp"
#include "../../support/temp_dir.hpp"
#include "../../support/upload_server.hpp"
#include "kivo/digest.hpp"
#include "kivo/key_store.hpp"
#include "kivo/publish.hpp"
#include "kivo/signing.hpp"
#include "kivo/url.hpp"
#include "kivo_app/developer/publishing.hpp"
#include "kivo_client/account.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;
using kivo::app::Recipe;
using kivo::test::TempDir;
using kivo::test::write_bytes;
using kivo::test::write_text;
using nlohmann::json;

// Folds a result into one string, so a table can hold expected successes and expected errors side
// by side. The value of a success is dropped; tests that need it read the result directly.
std::string outcome(const auto& result) {
    return result ? std::string("(success)") : result.error().render();
}

// The single top-level Game.app is what the macOS check asks for, so this package passes as it is
// and fails when it is named for a Linux platform.
std::vector<std::uint8_t> mac_package(const std::string& script = "#!/bin/sh\nexit 0\n") {
    return kivo::test::gzip(kivo::test::game_bundle("Game.app", script).finish());
}

// A project folder with a web build and a macOS package, and the recipe that names them.
Recipe project(const TempDir& dir) {
    // Each call writes these three files again but removes nothing, so a damaged package is
    // restored while extra files left in the folder stay there.
    write_text(dir / "game/dist/index.html", "<canvas>");
    write_text(dir / "game/dist/js/main.js", "run()");
    write_bytes(dir / "game/out/mac.tar.gz", mac_package());
    Recipe recipe;
    recipe.project = "ns/game";
    // The web folder and archive paths below are relative to this directory: "dist" becomes
    // game/dist under the temporary folder.
    recipe.directory = (dir / "game").string();
    recipe.version = "1.0.0";
    recipe.web = "dist";
    recipe.archives = {{"macos-aarch64", "out/mac.tar.gz"}};
    // Required files are named relative to the web folder, not the project, so this one is
    // dist/js/main.js on disk.
    recipe.required = {"js/main.js"};
    recipe.title = "Game";
    return recipe;
}

TEST(PreparePublish, TurnsARecipeIntoAPreviewPublication) {
    TempDir dir;
    const auto options = kivo::app::prepare_publish(project(dir));
    ASSERT_TRUE(options) << options.error().render();
    EXPECT_EQ(options->project, "ns/game");
    EXPECT_EQ(options->web_dir, dir / "game/dist");
    ASSERT_EQ(options->native_target.size(), 1u);
    EXPECT_EQ(options->native_target[0].second, dir / "game/out/mac.tar.gz");
    // With no_promote set, the release can be reached by its version without becoming the stable
    // one.
    EXPECT_TRUE(options->no_promote);
    // A recipe leaves these options unset. In particular there is no signing key, which is why a
    // project that already signs its releases refuses native builds published this way.
    EXPECT_FALSE(options->private_ || options->incremental || options->signing_key ||
                 options->file || options->web_url || options->description);
    EXPECT_EQ(options->title, "Game");
}

TEST(PreparePublish, ReportsTheFirstProblemInOrder) {
    TempDir dir;
    // An executable at the package root with mode 0755 is valid for Linux but holds no .app
    // bundle, so the same file serves one successful case and one macOS failure.
    write_bytes(
        dir / "game/out/linux.tar.gz",
        kivo::test::gzip(kivo::test::TarBuilder().file("run", "#!/bin/sh\n", 0755).finish()));
    write_bytes(dir / "game/out/broken.tar.gz", kivo::test::bytes_of("not gzip"));
    write_text(dir / "game/dist/.DS_Store", "");
    struct Case {
        // Edits a valid recipe in place. Some of the lambdas capture the temporary folder by
        // reference, so the cases must not outlive the test.
        std::function<void(Recipe&)> change;
        std::string message;
    };
    // Where a recipe has two faults, the expected message shows which check comes first:
    // windows-x86_64 names a file that does not exist, yet the platform is what gets reported. The
    // web folder "out" does exist, as it holds the archives, so that case fails on the missing
    // index.html and not on the folder. An absolute web path containing ".." is accepted when it
    // leads to a real build.
    const std::vector<Case> cases = {
        {[](Recipe& r) { r.project = "ns"; }, "Expected namespace/project"},
        {[](Recipe& r) { r.version = "1.0"; }, "Expected a release version"},
        {[](Recipe& r) { r.version = "stable"; }, "Enter a numeric version"},
        {[](Recipe& r) { r.directory = "game"; }, "Choose an existing project directory"},
        {[&](Recipe& r) { r.directory = (dir / "nowhere").string(); },
         "Choose an existing project directory"},
        {[](Recipe& r) { r.web = "out"; }, "Web builds require a root index.html"},
        {[&](Recipe& r) { r.web = (dir / "game/dist").string() + "/../dist"; }, "(success)"},
        {[](Recipe& r) { r.required = {"/js/main.js"}; },
         "Missing required web asset: /js/main.js"},
        {[](Recipe& r) { r.required = {"js\\main.js"}; },
         "Missing required web asset: js\\main.js"},
        {[](Recipe& r) { r.web = ""; }, "Required web files need a web build folder"},
        {[](Recipe& r) {
             r.web = "";
             // The required list has to be emptied too; otherwise the complaint about required
             // files without a web folder, expected in the case before, would come up instead.
             r.required = {};
             r.archives = {};
         },
         "Choose a web folder or native archive"},
        {[](Recipe& r) { r.archives["windows-x86_64"] = "missing.zip"; },
         "Unsupported platform windows-x86_64; the platform keys are macos-aarch64, macos-x86_64, "
         "linux-aarch64, linux-x86_64"},
        {[](Recipe& r) { r.archives["linux-x86_64"] = "out/missing.tar.gz"; },
         "No such file or directory (os error 2)"},
        {[](Recipe& r) { r.archives["linux-x86_64"] = "out/linux.tar.gz"; }, "(success)"},
        {[](Recipe& r) { r.archives["linux-aarch64"] = "out/mac.tar.gz"; },
         "Invalid archive out/mac.tar.gz: Expected a Linux executable with execute permissions at "
         "the package root"},
        {[](Recipe& r) { r.archives["macos-aarch64"] = "out/linux.tar.gz"; },
         "Invalid archive out/linux.tar.gz: Expected one top-level macOS .app bundle"},
        {[](Recipe& r) { r.title = "   "; }, "The title must contain 1 to 100 characters"},
        {[](Recipe& r) { r.cover = "http://cdn.example/c.png"; },
         "Cover requires an HTTPS URL without credentials"},
    };
    // Every case starts from a fresh valid recipe, so one change cannot leak into the next and the
    // message can be put down to that change alone.
    for (const auto& c : cases) {
        Recipe recipe = project(dir);
        // A hidden file in the web folder is an error by itself, so it must be gone before the
        // check or the cases that expect success would fail.
        fs::remove(dir / "game/dist/.DS_Store");
        c.change(recipe);
        EXPECT_EQ(outcome(kivo::app::prepare_publish(recipe)), c.message) << c.message;
    }
    // A hidden file in the web build is refused, and a 64 MiB archive is the largest.
    Recipe hidden = project(dir);
    write_text(dir / "game/dist/.DS_Store", "");
    EXPECT_EQ(outcome(kivo::app::prepare_publish(hidden)), "Invalid web asset path: .DS_Store");
    fs::remove(dir / "game/dist/.DS_Store");
    Recipe big = project(dir);
    // Growing the file by resizing comes after project(), which would otherwise write the small
    // package back. One byte over the limit is the smallest size that must be refused.
    fs::resize_file(dir / "game/out/mac.tar.gz", kivo::limits::package_bytes + 1);
    EXPECT_EQ(outcome(kivo::app::prepare_publish(big)), "Archive exceeds 64 MiB: out/mac.tar.gz");
}

// A registry stand-in for account requests: answers every POST with `body` and keeps the
// "Authorization" header it got (or "(none)").
struct AccountServer {
    // Read anew for each request, so a test can change the answer between two calls.
    std::string body = "{}";
    std::vector<std::string> authorizations;
    // Members are destroyed in reverse order, so the server goes before the body and the list that
    // its handler uses.
    kivo::test::LoopbackServer loopback;
    AccountServer() {
        // The handler keeps a pointer to this object, so an AccountServer must stay where it was
        // built and not be copied or moved.
        loopback.server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            authorizations.push_back(
                req.has_header("Authorization") ? req.get_header_value("Authorization") : "(none)");
            res.set_content(body, "application/json");
        });
        // The route is registered before the server starts, so no request can arrive without a
        // handler.
        loopback.start();
    }
};

// What the console checked is what it publishes: a package cut short while the first blob
// goes up (as a build still writing it leaves it) is refused, and no manifest is sent.
TEST(PublishRecipe, APackageCutShortAfterItsCheckIsNeverPublished) {
    TempDir dir;
    const Recipe recipe = project(dir);
    const auto package = dir / "game/out/mac.tar.gz";
    kivo::test::UploadServer server;
    // Set by the first answered request, and checked at the end to prove that the package really
    // was cut during the upload.
    bool cut = false;
    // The hook runs while the upload is under way, after the package passed its check, which is
    // the gap this test is about. It holds references to the path and the flag, both declared
    // earlier in the test.
    server.before_answer([&](const std::string&) {
        // std::exchange returns the old value while setting the flag, so the file is halved at the
        // first answer and left alone at later ones.
        if (!std::exchange(cut, true))
            fs::resize_file(package, fs::file_size(package) / 2);
    });
    const auto registry = kivo::client::RegistryClient::from_base_url(server.base()).value();
    auto& keys = kivo::key_store::desktop();
    // Without a stored key, publishing would stop with "Connect a publisher key first" and never
    // reach an upload. Sixty-four hex digits make a well-formed key.
    ASSERT_TRUE(kivo::key_store::store_publisher_key(keys, registry.base_url(), "ns",
                                                     std::string(64, 'a')));
    kivo::test::RecordingEvents events;
    EXPECT_EQ(outcome(kivo::app::publish_recipe(recipe, registry, keys, events)),
              "The package " + package.string() +
                  " changed after it was checked: publish again once it is written");
    EXPECT_TRUE(cut);
    // A manifest would go to a path outside blob/, so finding blob requests alone shows that
    // publishing stopped before it.
    for (const auto& request : server.seen())
        EXPECT_TRUE(request.target.starts_with("/v2/ns/game/blob/")) << request.target;
}

TEST(Account, ReadsOnlyTokenAndRecoveryFromWhateverTheRegistryAnswers) {
    AccountServer server;
    const kivo::client::RegistryClient registry(server.loopback.base());
    auto& keys = kivo::key_store::desktop();
    // Scripts the next answer and then makes the call, in that order, because the server reads its
    // body when the request arrives.
    const auto run = [&](const std::string& action, const std::string& answer,
                         const std::string& secret = "") {
        server.body = answer;
        return kivo::client::account(registry, keys, "scripted", action, secret);
    };
    // Looks the key up under the same base URL and namespace the account calls use, with "(none)"
    // standing for a missing key.
    const auto stored = [&] {
        return kivo::key_store::load_publisher_key(keys, registry.base_url(), "scripted")
            .value_or("(none)");
    };

    // The steps from here on form a chain: each one sends the key the previous one left in the
    // store, so reordering them changes the headers checked below.
    EXPECT_EQ(run("signup", R"({"token":"T1","recovery":{"code":"R"}})").value(),
              (json{{"recovery", {{"code", "R"}}}}));
    EXPECT_EQ(stored(), "T1");
    EXPECT_EQ(run("rotate", R"({"token":5})").value(), (json{{"recovery", nullptr}}));
    EXPECT_EQ(stored(), "T1") << "a token that is not a string is not a key";
    EXPECT_EQ(run("revoke", R"({"token":"T2"})").value(), (json{{"recovery", nullptr}}));
    EXPECT_EQ(stored(), "T2") << "a revoke answered with a token stores it";
    // Valid JSON that is not an object counts as an answer without a token, not as an error.
    EXPECT_EQ(run("revoke", "[1,2]").value(), (json{{"recovery", nullptr}}));
    EXPECT_EQ(stored(), "(none)") << "a revoke answered without a token forgets the key";
    EXPECT_EQ(run("recover", "{}").value(), (json{{"recovery", nullptr}}));
    // One entry per call, in order. Signup sends no key; rotate sends T1, and so does the first
    // revoke because the numeric token was not stored; the second revoke sends T2. The recover
    // call has an empty secret and no stored key, so nothing follows "Bearer".
    EXPECT_EQ(server.authorizations, (std::vector<std::string>{"(none)", "Bearer T1", "Bearer T1",
                                                               "Bearer T2", "Bearer"}));

    // The parser takes the "n" of "not" for the start of null and fails on the "o", hence column
    // 2. This call comes after the header list is compared, so it adds nothing to it.
    EXPECT_EQ(
        outcome(run("recover", "not json", "code")),
        "parse error at line 1, column 2: syntax error while parsing value - invalid literal; "
        "last read: 'no'");
    // The padding alone is 4096 bytes and the JSON around it adds 10, so the answer of 4106 bytes
    // is over the limit although it is well formed.
    EXPECT_EQ(outcome(run("signup", "{\"pad\":\"" + std::string(4096, 'x') + "\"}")),
              "the response body is larger than request limit: 4096");
}

#ifdef KIVO_DEVREGISTRY
// A launcher with its own home at the real development registry, with the desktop key store.
class DeveloperAtDevRegistry : public ::testing::Test {
  protected:
    // Runs once, before the first fixture is built. What one test registers is still there for the
    // next, so a new test needs a namespace no other test uses.
    static void SetUpTestSuite() {
        registry = std::make_unique<kivo::test::SeededRegistry>(KIVO_DEVREGISTRY);
    }
    static void TearDownTestSuite() { registry.reset(); }

    kivo::Outcome<json> run(const json& action) { return launcher.run(action); }
    // For actions that should succeed: a failure is recorded but does not stop the test, and the
    // caller gets a null json. Tests that expect an error call run() directly.
    json account(const std::string& name_space, const std::string& action,
                 const std::string& secret = "") {
        const auto answer = run(
            {{"op", "account"}, {"namespace", name_space}, {"action", action}, {"secret", secret}});
        EXPECT_TRUE(answer) << action << ": " << answer.error().render();
        return answer.value_or(json());
    }
    // A missing key becomes an empty string, which hides the reason; a test that needs the error
    // text loads the key from the store itself.
    std::string stored_key(const std::string& name_space) {
        return kivo::key_store::load_publisher_key(kivo::key_store::desktop(), registry->base(),
                                                   name_space)
            .value_or("");
    }
    // With an empty key no Authorization header is sent at all, which makes this an anonymous
    // request.
    kivo::Result<kivo::http::Response> get(const std::string& path, const std::string& key = "") {
        kivo::http::Request request{.url = registry->base() + path};
        if (!key.empty())
            request.headers.emplace_back("Authorization", "Bearer " + key);
        return kivo::http::Agent().send(request);
    }

    static inline std::unique_ptr<kivo::test::SeededRegistry> registry;
    // Reads the registry's address while the fixture is being built, so it relies on
    // SetUpTestSuite having filled the pointer.
    kivo::test::Launcher launcher{registry->base()};
    TempDir dir;
};

TEST_F(DeveloperAtDevRegistry, ConnectStoresAWellFormedKeyAndRefusesAnyOther) {
    // Upper-case hex digits are accepted and come back from the store unchanged.
    const std::string upper(64, 'A');
    EXPECT_EQ(account("connected", "connect", upper), json::object());
    EXPECT_EQ(stored_key("connected"), upper);
    // One digit short, one too many, the right length with a letter that is not a hex digit, and
    // nothing at all.
    for (const std::string& bad :
         {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
        const auto refused = run({{"op", "account"},
                                  {"namespace", "connected"},
                                  {"action", "connect"},
                                  {"secret", bad}});
        EXPECT_EQ(outcome(refused), "Invalid publisher key");
    }
    // A refused key leaves the one stored earlier in place.
    EXPECT_EQ(stored_key("connected"), upper);
    // The secret "x" is not a valid key either, so the namespace error below shows that the
    // namespace is checked before the key.
    const auto checks = [&](const std::string& name_space, const std::string& action) {
        return outcome(run(
            {{"op", "account"}, {"namespace", name_space}, {"action", action}, {"secret", "x"}}));
    };
    EXPECT_EQ(checks("Bad_Namespace", "connect"), "Invalid namespace");
    // Action names are case-sensitive.
    EXPECT_EQ(checks("connected", "Signup"), "Unknown account action");
    EXPECT_EQ(checks("connected", "delete"), "Unknown account action");
}

TEST_F(DeveloperAtDevRegistry, SignupRotateRevokeAndRecoverKeepTheStoredKeyInStep) {
    const json signed_up = account("lifecycle", "signup");
    // The code is handed to recover as a string later on, where any other json type would throw
    // during conversion.
    ASSERT_TRUE(signed_up["recovery"].is_string());
    const auto first = stored_key("lifecycle");
    EXPECT_FALSE(first.empty());
    EXPECT_TRUE(get("/v2/lifecycle/game/analytics", first)) << "the stored key works";

    EXPECT_EQ(account("lifecycle", "rotate"), (json{{"recovery", nullptr}}));
    const auto second = stored_key("lifecycle");
    EXPECT_NE(second, first);

    EXPECT_EQ(account("lifecycle", "revoke"), (json{{"recovery", nullptr}}));
    const auto gone = kivo::key_store::load_publisher_key(kivo::key_store::desktop(),
                                                          registry->base(), "lifecycle");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "Connect a publisher key first");
    // The text after the colon is the underlying cause, which render() appends and display(), used
    // just above, leaves out.
    EXPECT_EQ(
        outcome(run(
            {{"op", "account"}, {"namespace", "lifecycle"}, {"action", "rotate"}, {"secret", ""}})),
        "Connect a publisher key first: The specified item could not be found in the key "
        "store");

    // Recovery works with the code alone: the key was forgotten by the revoke. It stores a new key
    // and hands out a new code in place of the one used.
    const json recovered = account("lifecycle", "recover", signed_up["recovery"]);
    EXPECT_TRUE(recovered["recovery"].is_string());
    EXPECT_NE(recovered["recovery"], signed_up["recovery"]);
    EXPECT_TRUE(get("/v2/lifecycle/game/analytics", stored_key("lifecycle")));

    EXPECT_EQ(outcome(run({{"op", "account"},
                           {"namespace", "lifecycle"},
                           {"action", "recover"},
                           {"secret", ""}})),
              "The registry asked for the recovery code of lifecycle: enter the code from the "
              "signup or the last recovery (http status: 401: Recovery code required)");
}

TEST_F(DeveloperAtDevRegistry, AKeyOfOneRegistryIsNotFoundUnderAnother) {
    account("wanderer", "connect", std::string(64, 'b'));
    auto& keys = kivo::key_store::desktop();
    EXPECT_TRUE(kivo::key_store::load_publisher_key(keys, registry->base(), "wanderer"));
    EXPECT_FALSE(kivo::key_store::load_publisher_key(keys, "http://localhost:1", "wanderer"));
    // The address is matched as written, so a single trailing slash already makes it another
    // registry. Code that stores a key and code that loads it must use the same form.
    EXPECT_FALSE(kivo::key_store::load_publisher_key(keys, registry->base() + "/", "wanderer"));
}

TEST_F(DeveloperAtDevRegistry, PublishChecksThePackageThenTheKeyThenUploads) {
    Recipe recipe = project(dir);
    recipe.project = "studio/game";
    // An empty title is allowed and does not stop the publication, unlike one made of spaces,
    // which the recipe check refuses.
    recipe.title = "";
    json save{{"op", "publish"}, {"recipe", recipe.to_json().value()}};
    // No key is stored for studio yet, so getting the version message shows that the recipe is
    // checked before the key is looked up.
    save["recipe"]["version"] = "stable";
    EXPECT_EQ(outcome(run(save)), "Enter a numeric version");
    save["recipe"]["version"] = "1.0.0";
    EXPECT_EQ(outcome(run(save)),
              "Connect a publisher key first: The specified item could not be found in the key "
              "store");
    // Validation passes with no key stored; publishing the same recipe has just failed for want of
    // one.
    EXPECT_EQ(outcome(run({{"op", "validate"}, {"recipe", save["recipe"]}})), "(success)");

    account("studio", "signup");
    const auto published = run(save);
    ASSERT_TRUE(published) << published.error().render();
    EXPECT_EQ((*published)["project"], "studio/game");
    EXPECT_EQ((*published)["version"], "1.0.0");
    EXPECT_EQ((*published)["web"]["files"]["js/main.js"]["digest"],
              kivo::digest(std::string_view("run()")));
    EXPECT_TRUE((*published)["native_targets"].contains("macos-aarch64"));
    // A preview: reachable by its version, not stable.
    const auto stable = get("/v2/studio/game/release/stable");
    // Passes both when there is no stable release and when stable is some other version.
    EXPECT_FALSE(stable && json::parse(stable->body)["version"] == "1.0.0");
}

TEST_F(DeveloperAtDevRegistry, ValidateAndPublishRefuseWhatTheRegistryCannotTakeBeforeUploading) {
    account("console", "signup");
    Recipe recipe = project(dir);
    recipe.project = "console/game";
    json action{{"op", "publish"}, {"recipe", recipe.to_json().value()}};
    // Holds its own copy of the recipe, so later edits to the action leave this one at version
    // 1.0.0.
    const json validate{{"op", "validate"}, {"recipe", action["recipe"]}};
    EXPECT_EQ(run(validate).value(), "Build outputs validated");
    ASSERT_TRUE(run(action));
    // The count after the one successful publication, kept as a baseline: the refusals that follow
    // must not add to it.
    const auto uploads = launcher.events.payloads("upload").size();
    EXPECT_EQ(outcome(run(validate)), "Version 1.0.0 of console/game already exists");
    EXPECT_EQ(outcome(run(action)), "Version 1.0.0 of console/game already exists");

    // Once the project signs, the console (which never signs) may publish its web build only.
    namespace signing = kivo::signing;
    // The root key only delegates: it vouches for the release key's public half, and the release
    // key is the one written out for signing.
    const auto root = signing::KeyPair::generate().value();
    const auto release_key = signing::KeyPair::generate().value();
    ASSERT_TRUE(signing::write_key_file(dir / "release.der", release_key));
    ASSERT_TRUE(signing::write_delegation_file(
        dir / "delegation.json",
        signing::delegate(root, "console/game", 1, release_key.public_hex()).value()));
    kivo::publish::Publish signed_release;
    signed_release.project = "console/game";
    signed_release.version = "1.1.0";
    signed_release.native_target = {{"macos-aarch64", dir / "game/out/mac.tar.gz"}};
    signed_release.signing_key = dir / "release.der";
    signed_release.delegation = dir / "delegation.json";
    // Goes straight to the publishing library, because the console's recipe has no way to name a
    // signing key.
    ASSERT_TRUE(kivo::publish::publish_release(
        signed_release, kivo::http::Agent(),
        kivo::url::project_base(registry->base(), "console/game"), stored_key("console"), nullptr));
    // A version not used before, so that the refusal is about the missing signature and not about
    // a release that already exists.
    action["recipe"]["version"] = "1.2.0";
    const std::string unsigned_refused =
        "Releases of console/game are signed: this native release must be signed with a "
        "release key delegated by the project's root";
    EXPECT_EQ(outcome(run({{"op", "validate"}, {"recipe", action["recipe"]}})), unsigned_refused);
    EXPECT_EQ(outcome(run(action)), unsigned_refused);
    // Has to come before the web publication below, which is expected to succeed and may upload
    // files.
    EXPECT_EQ(launcher.events.payloads("upload").size(), uploads) << "nothing was uploaded";
    // With no archives left, the same recipe and version describe a web build only.
    action["recipe"]["archives"] = json::object();
    EXPECT_TRUE(run(action)) << "a web build has nothing to sign";
}

// The bytes the registry counted as served for `version` of `project`.
std::int64_t served(const std::string& base, const std::string& project, const std::string& key,
                    const std::string& version) {
    const auto answer = kivo::http::Agent().send({.url = base + "/v2/" + project + "/analytics",
                                                  .headers = {{"Authorization", "Bearer " + key}}});
    EXPECT_TRUE(answer) << answer.error().display();
    // Summed because the rows are not assumed to hold a version just once.
    std::int64_t bytes = 0;
    // After a failed request an empty table is parsed instead, so the helper returns 0 and the
    // failure is reported by the check above.
    const json statistics = json::parse(answer ? answer->body : "{\"rows\":[]}");
    for (const auto& row : statistics["rows"])
        if (row["version"] == version)
            bytes += row["bytes"].get<std::int64_t>();
    return bytes;
}

TEST_F(DeveloperAtDevRegistry,
       ASignedIncrementalReleaseInstallsAndPlaysAndItsUpdateFetchesOnlyTheChange) {
    namespace signing = kivo::signing;
    const std::string project = "forge/runner";
    account("forge", "signup");
    const auto key = stored_key("forge");
    const auto root = signing::KeyPair::generate().value();
    const auto release_key = signing::KeyPair::generate().value();
    ASSERT_TRUE(signing::write_key_file(dir / "release.der", release_key));
    ASSERT_TRUE(signing::write_delegation_file(
        dir / "delegation.json",
        signing::delegate(root, project, 1, release_key.public_hex()).value()));

    // Two files of 12 MiB and one script: an update changes the script only.
    const auto level = kivo::test::noise(12 << 20, 1);
    const auto music = kivo::test::noise(12 << 20, 2);
    // Both large files are captured by reference and go into every package unchanged, so two
    // packages differ only in the script. The string views point into those vectors without
    // copying them.
    auto package = [&](const std::string& script) {
        return kivo::test::gzip(
            kivo::test::TarBuilder()
                .file("runner", script, 0755)
                .file("level.bin",
                      std::string_view(reinterpret_cast<const char*>(level.data()), level.size()))
                .file("music.bin",
                      std::string_view(reinterpret_cast<const char*>(music.data()), music.size()))
                .finish());
    };
    // Writes the package over the previous one and publishes it. A failed ASSERT inside the lambda
    // leaves the lambda, not the test.
    auto publish_version = [&](const std::string& version, const std::string& script) {
        write_bytes(dir / "runner.tar.gz", package(script));
        kivo::publish::Publish options;
        options.project = project;
        options.version = version;
        options.native_target = {{std::string(kivo::target_key), dir / "runner.tar.gz"}};
        // Makes the release document list the package in parts, which is what lets the update skip
        // the parts it already has. no_promote is left alone, and the version becomes the stable
        // one that the launcher installs.
        options.incremental = true;
        options.signing_key = dir / "release.der";
        options.delegation = dir / "delegation.json";
        options.title = "Runner";
        const auto published = kivo::publish::publish_release(
            options, kivo::http::Agent(), kivo::url::project_base(registry->base(), project), key,
            nullptr);
        ASSERT_TRUE(published) << published.error().display();
    };
    publish_version("1.0.0", "#!/bin/sh\necho one\n");

    const json installed = launcher.install(project, "stable");
    EXPECT_EQ(installed["version"], "1.0.0");
    ASSERT_TRUE(run({{"op", "play_local"}, {"project", project}}));
    // The size is asserted before the first element is read, since indexing an empty vector would
    // be undefined.
    ASSERT_EQ(launcher.desktop.opened.size(), 1u);
    EXPECT_EQ(launcher.desktop.opened[0].filename(), "app");
    ASSERT_EQ(launcher.desktop.started.size(), 1u);
    EXPECT_EQ(kivo::test::RecordingDesktop::game_of(launcher.desktop.started[0]).filename(),
              "runner");

    publish_version("1.1.0", "#!/bin/sh\necho two\n");
    const auto document = get("/v2/forge/runner/release/1.1.0");
    ASSERT_TRUE(document);
    const json blob = json::parse(document->body)["native_targets"][kivo::target_key];
    EXPECT_TRUE(blob.contains("proof"));
    ASSERT_TRUE(blob.contains("parts"));
    const json update = launcher.install(project, "stable");
    EXPECT_EQ(update["version"], "1.1.0");
    // Counts bytes for 1.1.0 alone, so the full download of 1.0.0 is not part of the sum.
    const auto fetched = served(registry->base(), project, key, "1.1.0");
    // Guards the upper bound below: a sum of 0, as when the registry counted nothing, would pass
    // it without proving anything.
    EXPECT_GT(fetched, 0);
    // The bound is 1,048,576 bytes, a twelfth of just one of the unchanged files, so fetching
    // either of them again would break it.
    EXPECT_LT(fetched, 1 << 20) << "the two unchanged 12 MiB files came from the cache";
    ASSERT_TRUE(run({{"op", "play_local"}, {"project", project}}));
    // The game played after the update is the one at the path the second install returned, not the
    // copy played earlier.
    EXPECT_EQ(launcher.desktop.opened.back(), update["path"].get<std::string>());
}

TEST_F(DeveloperAtDevRegistry, PublishingSendsUploadEventsWithTheRunningTotal) {
    account("events", "signup");
    Recipe recipe;
    recipe.project = "events/game";
    recipe.version = "1.0.0";
    recipe.directory = (dir / "game").string();
    recipe.web = "web";
    // The sizes of 1, 2 and 3 bytes differ so that the running totals give away the order of the
    // uploads.
    write_text(dir / "game/web/index.html", "1");
    write_text(dir / "game/web/b.js", "22");
    write_text(dir / "game/web/c.js", "333");
    kivo::test::RecordingEvents events;
    const kivo::client::RegistryClient client(registry->base());
    const auto published =
        kivo::app::publish_recipe(recipe, client, kivo::key_store::desktop(), events);
    ASSERT_TRUE(published) << published.error().render();
    // The files go up in path order, not in the order written above: b.js gives 2, c.js brings it
    // to 5 and index.html to 6. Starting with index.html would have given 1, 3, 6.
    EXPECT_EQ(events.payloads("upload"), (std::vector<json>{2, 5, 6}));
}
#endif

}  // namespace
