/*
 * Checks how the launcher opens web builds, picks folders, copies links and prints events when the
 * desktop is a recording fake or is missing altogether. The first tests call the window and folder
 * functions directly, and the later ones send whole actions through the dispatcher code. The fake
 * keeps what it was asked for, so a test can show both what reached the desktop and that a refused
 * action reached it with nothing. The WebActions fixture ties a scripted registry, a state and the
 * fake together, and its members depend on the order in which they are declared.
 */
#include "../../support/folders.hpp"
#include "../../support/scripted_registry.hpp"
#include "../../support/temp_dir.hpp"
#include "kivo_app/app/dispatch.hpp"
#include "kivo_app/app/game_window.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <vector>

namespace {

using namespace kivo::app;
using kivo::fail;
using kivo::Outcome;
using kivo::client::RegistryClient;
using nlohmann::json;

// Records what the actions ask of the desktop and answers as told.
struct FakeDesktop final : platform::Desktop {
    // Copies of each window asked for, in order, so a test can read them after the call has
    // returned.
    std::vector<platform::GameWindow> opened;
    std::vector<std::string> copied;
    std::vector<std::string> prompts;
    // What the chooser will answer. Left empty, it stands for a player who closed the chooser
    // without picking.
    std::optional<std::string> folder;

    // The fake does not refuse anything; a desktop that does is tested with Headless.
    Outcome<void> copy_to_clipboard(const std::string& text) override {
        copied.push_back(text);
        return {};
    }
    Outcome<std::optional<std::string>> choose_folder(const std::string& prompt) override {
        prompts.push_back(prompt);
        return folder;
    }
    Outcome<void> open_game_window(const platform::GameWindow& window) override {
        opened.push_back(window);
        return {};
    }
};

// Takes the version alone, because the project is already fixed in the link. The version in the
// address therefore shows what open_web_build passed on.
Outcome<std::string> link_for(const std::string& version) {
    return "https://play.example/fernhill/kestrel/" + version + "/";
}

TEST(GameWindow, LabelsCountUpAndAreNeverReused) {
    const auto first = next_game_label();
    ASSERT_TRUE(first.starts_with("game-"));
    // The counter is shared by the whole process, and other tests open windows too, so the test
    // starts from the number it is given instead of expecting 1. The prefix "game-" is five
    // characters long: after "game-7" the next two must be "game-8" and "game-9".
    const auto n = std::stoull(first.substr(5));
    EXPECT_GE(n, 1u);
    EXPECT_EQ(next_game_label(), "game-" + std::to_string(n + 1));
    EXPECT_EQ(next_game_label(), "game-" + std::to_string(n + 2));
}

// An empty title is still a string and is used as it is. A number, null metadata or no metadata at
// all falls back to the project name.
TEST(GameWindow, TitleIsTheMetadataTitleWhenItIsAString) {
    EXPECT_EQ(game_window_title("a/b", {{"metadata", {{"title", "Kestrel"}}}}), "Kestrel");
    EXPECT_EQ(game_window_title("a/b", {{"metadata", {{"title", ""}}}}), "");
    EXPECT_EQ(game_window_title("a/b", {{"metadata", {{"title", 7}}}}), "a/b");
    EXPECT_EQ(game_window_title("a/b", {{"metadata", nullptr}}), "a/b");
    EXPECT_EQ(game_window_title("a/b", json::object()), "a/b");
}

TEST(GameWindow, NavigatesOnlyToWebAndAboutUrls) {
    // The scheme alone decides, in either letter case. The blob address holds an https address,
    // yet its own scheme comes first and it is refused. A text with no scheme, or an empty one, is
    // refused as well.
    const std::pair<const char*, bool> cases[] = {
        {"https://play.example/game/", true},
        {"http://127.0.0.1:8080/x", true},
        {"about:blank", true},
        {"HTTPS://play.example/", true},
        {"file:///etc/passwd", false},
        {"kivo://localhost/index.html", false},
        {"javascript:alert(1)", false},
        {"data:text/html,hi", false},
        {"blob:https://play.example/1", false},
        {"ftp://example.com/", false},
        {"no-scheme", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(game_navigation_allowed(url), allowed) << url;
}

// The version comes out of the release document, not from the caller, so the window shows the same
// build that the document describes.
TEST(GameWindow, OpensTheLinkOfTheExactVersionWithTheTitleRule) {
    FakeDesktop desktop;
    const json release{{"project", "fernhill/kestrel"},
                       {"version", "1.2.0"},
                       {"web", {{"entry", "index.html"}}},
                       {"metadata", {{"title", "Kestrel"}}}};
    ASSERT_TRUE(open_web_build(desktop, "fernhill/kestrel", release, link_for));
    ASSERT_EQ(desktop.opened.size(), 1u);
    EXPECT_EQ(desktop.opened[0].url, "https://play.example/fernhill/kestrel/1.2.0/");
    EXPECT_EQ(desktop.opened[0].title, "Kestrel");
    EXPECT_TRUE(desktop.opened[0].label.starts_with("game-"));
}

TEST(GameWindow, AReleaseWithoutAWebBuildOpensNothing) {
    FakeDesktop desktop;
    // A missing "web" member and a null one both mean that there is no web build.
    for (const json& release :
         {json{{"version", "1.0.0"}}, json{{"version", "1.0.0"}, {"web", nullptr}}}) {
        auto opened = open_web_build(desktop, "a/b", release, link_for);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().render(), "No web build in this release");
    }
    // Stands for a link that cannot be made. Its error must come back unchanged, and the window
    // must not be opened first.
    auto failing_link = [](const std::string&) -> Outcome<std::string> {
        return fail("No preview origin");
    };
    // This release has a web build, so the call gets past that check and fails on the link.
    auto opened =
        open_web_build(desktop, "a/b", {{"version", "1.0.0"}, {"web", true}}, failing_link);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().render(), "No preview origin");
    // Covers all three failed calls above, since they share one desktop.
    EXPECT_TRUE(desktop.opened.empty());
}

TEST(PickDirectory, AnswersTheTrimmedFolderOrNullWhenCancelled) {
    FakeDesktop desktop;
    // No folder is set yet, which is the cancelled case: the answer is a successful null and not
    // an error.
    EXPECT_EQ(pick_directory(desktop).value(), json(nullptr));
    // White space is cut at both ends only; the space inside the name belongs to the folder.
    desktop.folder = "  /home/dev/My Game \n";
    EXPECT_EQ(pick_directory(desktop).value(), json("/home/dev/My Game"));
    // The prompt is shown both times, including the time it was cancelled.
    EXPECT_EQ(desktop.prompts, std::vector<std::string>(2, "Choose a game project folder"));
}

TEST(PickDirectory, AFolderWhoseNameIsNotUtf8FailsRatherThanNamingAnother) {
    FakeDesktop desktop;
    // The byte e9 is an accented letter in Latin-1, but in UTF-8 it must be followed by
    // continuation bytes, which "/" is not. JSON text has to be valid UTF-8, and replacing the
    // byte would give the path of a different folder.
    desktop.folder = "/home/dev/caf\xe9/";
    auto chosen = pick_directory(desktop);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().render(), "path contains invalid UTF-8 characters");
}

TEST(Headless, HasNoWindowClipboardOrChooser) {
    platform::Headless headless;
    auto window = headless.open_game_window({"game-1", "https://x.example/", "X"});
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().render(), "Open the launcher window to play web builds");
    auto copied = headless.copy_to_clipboard("link");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().render(), "Clipboard unavailable");
    // Unlike the other two calls this one succeeds with nothing chosen, so without a desktop
    // picking a folder looks the same as cancelling.
    EXPECT_EQ(headless.choose_folder("Choose").value(), std::nullopt);
}

TEST(Headless, PickDirectoryThroughTheDispatcherAnswersNull) {
    kivo::test::TempDir dir;
    State state{dir.path()};
    Dispatcher dispatcher(state, headless_frontend());
    // The action goes in as JSON text, so this covers the way from parsing to the reply and not
    // just pick_directory itself.
    EXPECT_EQ(dispatcher.run_blocking(R"({"op":"pick_directory"})"), Reply(json(nullptr)));
}

TEST(Events, HeadlessEventsAreCompactJsonLines) {
    std::ostringstream out;
    JsonLinesEventSink sink(out);
    // In ASCII: a build's line with a terminal escape, an 8-bit CSI or a right-to-left
    // override reaches the terminal as JSON escapes only.
    sink.emit("build-log",
              {{"stream", "stdout"}, {"line", "compiling é \x1b[2J \xc2\x9b \xe2\x80\xae"}});
    // A payload may be a bare number; it need not be an object.
    sink.emit("upload", 1048576);
    // The keys come out sorted, as nlohmann's json keeps objects in key order: "line" stands
    // before "stream" although it was given second. Each event ends with a newline, so a reader
    // can take one line at a time.
    EXPECT_EQ(out.str(), "{\"event\":\"build-log\",\"payload\":{\"line\":\"compiling \\u00e9 "
                         "\\u001b[2J \\u009b \\u202e\",\"stream\":\"stdout\"}}\n"
                         "{\"event\":\"upload\",\"payload\":1048576}\n");
}

// play_web and copy_link as the dispatcher runs them, against a registry on loopback.
class WebActions : public ::testing::Test {
  protected:
    // Runs after the members are built, so the answers are added to a registry that the state
    // already points to. "stable" answers with version 1.2.3, which lets a test tell the name
    // asked for from the exact version.
    void SetUp() override {
        registry.json("/v2/fernhill/kestrel/release/stable",
                      {{"project", "fernhill/kestrel"},
                       {"version", "1.2.3"},
                       {"web", {{"entry", "index.html"}}},
                       {"metadata", {{"title", "Kestrel"}}}});
        registry.json(
            "/v2/copperleaf/drift-lane/release/1.0.0",
            {{"project", "copperleaf/drift-lane"}, {"version", "1.0.0"}, {"web", nullptr}});
    }
    // Turns either result into one text: the JSON of a success or the message of an error. An
    // action that succeeds with nothing to say therefore gives "null". The action must be one that
    // decodes, as the result is used unchecked.
    std::string run(const json& action, Frontend frontend) {
        auto outcome = run_action(state, *decode_action(action), frontend);
        return outcome ? outcome->dump() : outcome.error().render();
    }

    // Members are built from top to bottom and each needs those above it. HOME must point to the
    // temporary folder before home_folders() is called, the registry must exist before its address
    // is used, and the desktop and events must exist before the frontend that refers to them.
    // Moving one can break the ones below.
    kivo::test::TempDir dir;
    kivo::test::ScopedEnv home{"HOME", dir.path().c_str()};
    kivo::test::ScopedEnv site{"KIVO_LAUNCHER_SITE", "http://127.0.0.1:5173"};
    kivo::test::ScriptedRegistry registry;
    const State state{dir / "data",
                      RegistryClient(registry.base()).with_folders(kivo::test::home_folders())};
    FakeDesktop desktop;
    std::ostringstream event_lines;
    JsonLinesEventSink events{event_lines};
    Frontend window{desktop, events};
};

TEST_F(WebActions, PlayWebOpensTheExactVersionThatTheSelectorNames) {
    EXPECT_EQ(
        run({{"op", "play_web"}, {"project", "fernhill/kestrel"}, {"version", "stable"}}, window),
        "null");
    ASSERT_EQ(desktop.opened.size(), 1u);
    // The address holds 1.2.3 although "stable" was asked for, so the link keeps to the same build
    // if "stable" moves on later.
    EXPECT_EQ(desktop.opened[0].url, "http://127.0.0.1:5173/games/fernhill/kestrel?version=1.2.3");
    EXPECT_EQ(desktop.opened[0].title, "Kestrel");

    EXPECT_EQ(run({{"op", "play_web"}, {"project", "copperleaf/drift-lane"}, {"version", "1.0.0"}},
                  window),
              "No web build in this release");
    // Still one window, the one from the first call: the refused action opened none.
    EXPECT_EQ(desktop.opened.size(), 1u);
    // Without a window there is nowhere to play.
    EXPECT_EQ(run({{"op", "play_web"}, {"project", "fernhill/kestrel"}, {"version", "stable"}},
                  headless_frontend()),
              "Open the launcher window to play web builds");
}

TEST_F(WebActions, CopyLinkNeedsAnExactVersionAndAClipboard) {
    // A link with "stable" in it would lead to another build later, so the name is refused instead
    // of being resolved as play_web does.
    EXPECT_EQ(
        run({{"op", "copy_link"}, {"project", "fernhill/kestrel"}, {"version", "stable"}}, window),
        "Select an exact version");
    // Checked before the successful copy, while an empty list can still show that the refusal did
    // not touch the clipboard.
    EXPECT_TRUE(desktop.copied.empty());
    EXPECT_EQ(
        run({{"op", "copy_link"}, {"project", "fernhill/kestrel"}, {"version", "1.2.3"}}, window),
        "null");
    EXPECT_EQ(desktop.copied, std::vector<std::string>{
                                  "http://127.0.0.1:5173/games/fernhill/kestrel?version=1.2.3"});
    // The same valid request fails without a desktop, so the caller is not told that a link was
    // copied when it was not.
    EXPECT_EQ(run({{"op", "copy_link"}, {"project", "fernhill/kestrel"}, {"version", "1.2.3"}},
                  headless_frontend()),
              "Clipboard unavailable");
}

}  // namespace
