// The Developer view as a publisher uses it: the real launcher window under Xvfb, driven
// through WebKitWebDriver, against the seeded development registry, with publisher keys in
// the real gnome-keyring of the test's own D-Bus session (run through with_keyring.sh).

#include "../support/http_server.hpp"
#include "../support/scripted_registry.hpp"
#include "desktop.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>

namespace {

using namespace kivo::test;
using nlohmann::json;

// The desktop, with every launcher of the run pointed at the seeded registry; a test that
// points them elsewhere restores this.
class Studio : public Desktop {
  public:
    void SetUp() override {
        Desktop::SetUp();
        ::setenv("KIVO_LAUNCHER_REGISTRY", registry_url.c_str(), 1);
        ::setenv("KIVO_LAUNCHER_SITE", registry_url.c_str(), 1);
    }
};

const auto* const studio = ::testing::AddGlobalTestEnvironment(new Studio);

// The result of one headless action of the launcher, on the window's data and keys.
json headless(const json& action) {
    const auto [output, status] =
        output_of("'" + launcher + "' action '" + action.dump() + "' 2>/dev/null");
    if (status != 0)
        throw std::runtime_error("headless " + action.dump() + " failed: " + output);
    return json::parse(output);
}

// A publisher key the seeded registry handed to one of its sample namespaces.
std::string seed_key(const std::string& name_space) {
    std::ifstream keys(Desktop::registry_data() / "seed-publishers.json");
    return json::parse(keys).at(name_space).get<std::string>();
}

// A namespace no other test has claimed.
std::string fresh_namespace() {
    static int count = 0;
    return "studio-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// A project folder with a web build: index.html and 1.5 MiB of game data.
void write_web_build(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "web");
    std::ofstream(folder / "web" / "index.html") << "<!doctype html><title>Lantern</title>";
    std::ofstream(folder / "web" / "data.bin", std::ios::binary) << std::string(1572864, 'd');
}

class Developer : public LauncherWindow {
  protected:
    void SetUp() override {
        // A fresh record store per test; the registry and the key store carry on.
        std::filesystem::remove_all(Desktop::home->path() / "data");
        const int port = free_port();
        open_window(driver_command(port), port);
        // Every notice the page shows, in order.
        page().execute(R"js(
            const notice = document.querySelector('#notice');
            window.__notices = [];
            new MutationObserver(() => window.__notices.push(notice.textContent))
                .observe(notice, {childList: true, characterData: true, subtree: true});
        )js");
    }

    // The WebDriver server that starts the launcher, which inherits its environment.
    virtual std::vector<std::string> driver_command(int port) {
        return {"WebKitWebDriver", "--port=" + std::to_string(port)};
    }

    // Opens the Developer view on `tab` and waits until it is drawn.
    void open(const std::string& tab) {
        page().click_button("Developer", ".sidebar");
        page().click_button(tab, "#content .tabs");
        page().wait_for("document.querySelector('#content .tabs .active')?.textContent === " +
                        json(tab).dump() + " && !document.querySelector('#content .loading')");
    }

    // Types `value` into the recipe field `member`, as the input event reports typing.
    void fill(const std::string& member, const std::string& value) {
        page().wait_for("document.querySelector('#content [name=" + member + "]')");
        page().execute("const f = document.querySelector('#content [name=' + arguments[0] + ']');"
                       "f.value = arguments[1]; f.dispatchEvent(new Event('input'));",
                       {member, value});
    }
    std::string field(const std::string& member) {
        return page()
            .execute("return document.querySelector('#content [name=' + arguments[0] + ']').value;",
                     {member})
            .get<std::string>();
    }

    // Clicks a button of the content area and waits until its action has ended: the button is
    // enabled again, or gone because the view was drawn anew.
    void press(const std::string& label, const std::string& scope = "#content") {
        page().press_button(label, scope, std::chrono::seconds(30));
    }

    // Clicks `label` and returns the confirmation it opens as [title, body, accept label].
    // Notices start afresh here, so a wait for one sees only what this action shows.
    json confirmation(const std::string& label, const std::string& scope = "#content") {
        page().execute("window.__notices = [];");
        page().click_button(label, scope);
        page().wait_for("document.querySelector('#dialog').open");
        return page().execute("return ['#dialog-title', '#dialog-body', '#dialog-accept']"
                              ".map(s => document.querySelector(s).textContent);");
    }
    // Answers the open confirmation through its accept button or "Cancel". Waits for this
    // dialog's own close event: an action may open the next dialog (a recovery code) before a
    // poll could see the first one closed.
    void answer(bool accept) {
        page().execute(
            "window.__dialogClosed = false;"
            "document.querySelector('#dialog').addEventListener('close', "
            "() => { window.__dialogClosed = true; }, {once: true});" +
            std::string(accept
                            ? "document.querySelector('#dialog-accept').click();"
                            : "document.querySelector('#dialog button[value=cancel]').click();"));
        page().wait_for("window.__dialogClosed");
    }

    // Waits until the page has shown the notice `expected` (or one that begins with it, when
    // `prefix`: a failure may carry its cause after the message).
    void wait_for_notice(const std::string& expected, bool prefix = false) {
        const auto wanted = json(expected).dump();
        try {
            page().wait_for(prefix ? "window.__notices.some(n => n.startsWith(" + wanted + "))"
                                   : "window.__notices.includes(" + wanted + ")",
                            std::chrono::seconds(30));
        } catch (const WebDriverError&) {
            FAIL() << "no notice " << expected << "; seen: " << notices().dump();
        }
    }
    json notices() { return page().execute("return window.__notices;"); }

    std::string log() { return text("#build-log"); }

    // Claims a fresh namespace through the Account tab; its key lands in the key store.
    std::string claim_namespace() {
        const auto name = fresh_namespace();
        open("Account");
        page().execute("const n = document.querySelector('#content input[type=text]');"
                       "n.value = arguments[0];",
                       {name});
        confirmation("Claim namespace");
        answer(true);
        page().wait_for("document.querySelector('#dialog').open");
        answer(true);
        wait_for_notice("Claim namespace completed");
        return name;
    }

    // Connects the key of a seeded sample namespace through the Account tab.
    void connect_key(const std::string& name_space, const std::string& key) {
        open("Account");
        page().execute("const [n, s] = document.querySelectorAll('#content input');"
                       "n.value = arguments[0]; s.value = arguments[1];",
                       {name_space, key});
        confirmation("Connect key");
        answer(true);
        wait_for_notice("Connect key completed");
    }
};

TEST_F(Developer, AFirstVisitEditsANewRecipeThatSurvivesTabsAndViews) {
    open("Project");
    EXPECT_EQ(field("version"), "1.0.0");
    for (const char* member :
         {"project", "directory", "executable", "argText", "web", "requiredText", "targetText",
          "title", "cover", "description", "controls"})
        EXPECT_EQ(field(member), "") << member;
    EXPECT_EQ(text("#content select option"), "Select a saved project");

    fill("project", "fernhill/kestrel");
    fill("title", "Kestrel");
    open("Releases");
    EXPECT_EQ(field("project"), "fernhill/kestrel");
    // Without fernhill's key the list cannot load; its failure shows below the tabs, which
    // stay usable.
    page().wait_for("document.querySelector('#content .failure p')");
    EXPECT_EQ(page().execute("return [...document.querySelectorAll('#content .failure button')]"
                             ".map(b => b.textContent);"),
              json({"Try again"}));
    // Another view and back: the tab and the edits are still there.
    page().click_button("Library", ".sidebar");
    page().wait_for("document.querySelector('#heading').textContent === 'Library'");
    page().click_button("Developer", ".sidebar");
    page().wait_for("document.querySelector('#content .tabs .active')?.textContent === "
                    "'Releases'");
    EXPECT_EQ(field("project"), "fernhill/kestrel");
    open("Project");
    EXPECT_EQ(field("title"), "Kestrel");
    // The Account tab starts from the recipe's namespace, with no secret.
    open("Account");
    EXPECT_EQ(page().execute("return [...document.querySelectorAll('#content input')]"
                             ".map(i => [i.type, i.placeholder, i.value]);"),
              json::parse(R"([["text", "Publisher namespace", "fernhill"],
                              ["password", "Publishing key or recovery code", ""]])"));
}

TEST_F(Developer, SavedProjectsAreOfferedAndNewProjectStartsAfresh) {
    headless({{"op", "save"}, {"recipe", {{"project", "zephyr/kite"}, {"version", "3.0.0"}}}});
    headless({{"op", "save"},
              {"recipe",
               {{"project", "acorn/oak"},
                {"version", "2.0.0"},
                {"args", {"-v", "all"}},
                {"archives", {{"linux-x86_64", "oak.tar.gz"}}}}}});
    // The first opening edits the saved recipe whose project sorts first.
    open("Project");
    EXPECT_EQ(field("project"), "acorn/oak");
    EXPECT_EQ(field("argText"), "-v\nall");
    EXPECT_EQ(field("targetText"), "linux-x86_64=oak.tar.gz");
    EXPECT_EQ(page().execute("return [...document.querySelectorAll('#content select option')]"
                             ".map(o => o.textContent);"),
              json({"Select a saved project", "acorn/oak", "zephyr/kite"}));

    page().execute("const s = document.querySelector('#content select'); s.value = 'zephyr/kite';"
                   "s.dispatchEvent(new Event('change'));");
    page().wait_for("document.querySelector('#content [name=project]')?.value === 'zephyr/kite'");
    EXPECT_EQ(field("version"), "3.0.0");
    EXPECT_EQ(field("argText"), "");

    press("New project");
    page().wait_for("document.querySelector('#content [name=project]')?.value === ''");
    EXPECT_EQ(field("version"), "1.0.0");
}

TEST_F(Developer, SaveSendsTheFieldsByTheirLineRules) {
    struct Case {
        const char* archives;
        json stored;  // the archives stored afterwards
        bool refused;
    };
    const json game{{"macos-aarch64", "/builds/game.tar.gz"}};
    const Case cases[] = {
        {"macos-aarch64=/builds/game.tar.gz", game, false},
        // A refused line sends nothing: the stored recipe stays as it was.
        {"=x", game, true},
        {"macos-aarch64 /builds/game.tar.gz", game, true},
        {"linux-x86_64=a.tar.gz\n=x", game, true},
        // Spaces around "=" stay in the key and the value; the later of two keys wins.
        {"  linux-x86_64 = a.tar.gz  \n\n   \nlinux-x86_64 = b.tar.gz",
         {{"linux-x86_64 ", " b.tar.gz"}},
         false},
        {"macos-aarch64=x=y", {{"macos-aarch64", "x=y"}}, false},
        {"", json::object(), false},
    };
    open("Project");
    fill("project", "acorn/oak");
    fill("argText", "  --release \n\n   \nout dir");
    fill("requiredText", "index.html\n  \n assets/a.png ");
    for (const auto& [archives, stored, refused] : cases) {
        fill("targetText", archives);
        const auto shown = page().execute("return window.__notices.length;").get<std::size_t>();
        press("Save recipe");
        page().wait_for("window.__notices.length > " + std::to_string(shown));
        EXPECT_EQ(notices().at(shown),
                  refused ? "Error: Use platform=archive for each native build" : "Recipe saved")
            << archives;
        const auto recipes = headless({{"op", "recipes"}});
        ASSERT_EQ(recipes.size(), 1u) << archives;
        EXPECT_EQ(recipes[0]["archives"], stored) << archives;
        EXPECT_EQ(recipes[0]["args"], json({"--release", "out dir"}));
        EXPECT_EQ(recipes[0]["required"], json({"index.html", "assets/a.png"}));
    }
}

TEST_F(Developer, TheNativeArchivesFieldOffersThisMachinesKeyFirst) {
    const auto key = headless({{"op", "host"}}).get<std::string>();
    const auto add = "Add " + key + " archive";
    open("Project");
    EXPECT_EQ(page().execute("return document.querySelector('#content [name=targetText]')"
                             ".placeholder;"),
              key + "=build/game.tar.gz");
    EXPECT_NE(text("#content .field.full .small").find("This machine is " + key + "."),
              std::string::npos);
    press(add);
    EXPECT_EQ(field("targetText"), key + "=");
    // Beside other lines it starts a line of its own, and only once.
    fill("targetText", "macos-x86_64=mac.tar.gz");
    press(add);
    press(add);
    EXPECT_EQ(field("targetText"), "macos-x86_64=mac.tar.gz\n" + key + "=");
    // The line is the recipe's: saving stores it.
    fill("project", "acorn/oak");
    page().execute("const a = document.querySelector('#content [name=targetText]');"
                   "a.setRangeText('out/game.tar.gz', a.value.length, a.value.length, 'end');"
                   "a.dispatchEvent(new Event('input'));");
    press("Save recipe");
    wait_for_notice("Recipe saved");
    EXPECT_EQ(headless({{"op", "recipes"}})[0]["archives"],
              json({{"macos-x86_64", "mac.tar.gz"}, {key, "out/game.tar.gz"}}));
}

TEST_F(Developer, ChooseFolderTakesTheChosenFolderAndCancellingKeepsTheOldOne) {
    TempDir projects;
    open("Project");
    fill("directory", "/old/place");
    page().click_button("Choose folder", "#content");
    auto chooser = x_window("Choose a game project folder");
    ASSERT_FALSE(chooser.empty());
    keys_in(chooser, "ctrl+l");
    type_in(chooser, projects.path().string() + "/");
    keys_in(chooser, "Return");
    // The view is drawn anew with the chosen folder; while it loads the field is not there.
    const std::string chosen = projects.path().string() + "/";
    page().wait_for("document.querySelector('#content [name=directory]')?.value === " +
                    json(chosen).dump());
    EXPECT_EQ(field("directory"), chosen);

    page().click_button("Choose folder", "#content");
    chooser = x_window("Choose a game project folder");
    ASSERT_FALSE(chooser.empty());
    keys_in(chooser, "Escape");
    ASSERT_TRUE(x_window_gone("Choose a game project folder"));
    page().wait_for("[...document.querySelectorAll('#content button')]"
                    ".find(b => b.textContent === 'Choose folder' && !b.disabled)");
    EXPECT_EQ(field("directory"), chosen);
}

// A build program that prints as it goes: a line, then, once `go` exists, markup and 100
// numbered lines.
const char* const staged_build = R"sh(
echo "first line"
while [ ! -e go ]; do sleep 0.05; done
echo '<img src=x onerror="window.__pwned=1"><b>bold</b>'
i=1; while [ $i -le 100 ]; do echo "line $i"; i=$((i+1)); done
echo "to stderr" >&2
)sh";

TEST_F(Developer, RunBuildAsksFirstThenShowsItsLinesAsTextAsTheyArrive) {
    TempDir project;
    std::ofstream(project / "build.sh") << staged_build;
    open("Project");
    fill("directory", project.path().string());
    fill("executable", "/bin/sh");
    fill("argText", "build.sh\n\n");

    const auto asked = confirmation("Run build");
    EXPECT_EQ(asked, json({"Run local build?",
                           project.path().string() + "\n[\"/bin/sh\",\"build.sh\"]", "Run build"}));
    answer(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log(), "");

    confirmation("Run build");
    answer(true);
    page().wait_for("document.querySelector('#build-log').textContent === 'first line\\n'");
    // The build is still running, and its log keeps growing while another view is open.
    page().click_button("Library", ".sidebar");
    page().wait_for("document.querySelector('#heading').textContent === 'Library'");
    std::ofstream(project / "go").flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    open("Project");
    page().wait_for("document.querySelector('#build-log').textContent.endsWith("
                    "'Build completed with exit status 0\\n')",
                    std::chrono::seconds(20));
    const auto shown = log();
    // Lines of one stream keep their order; the two streams may interleave anywhere, so
    // standard output is compared with the standard error line taken out.
    std::string out = shown;
    const auto err = out.find("to stderr\n");
    ASSERT_NE(err, std::string::npos) << shown;
    out.erase(err, std::string_view("to stderr\n").size());
    std::string expected = "first line\n<img src=x onerror=\"window.__pwned=1\"><b>bold</b>\n";
    for (int i = 1; i <= 100; ++i)
        expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(out, expected + "Build completed with exit status 0\n");
    // Markup in the output is text: no element was made of it, and nothing ran.
    EXPECT_EQ(page().execute("return document.querySelector('#build-log').children.length;"), 0);
    EXPECT_EQ(page().execute("return window.__pwned === undefined;"), true);
    // The block is scrolled to its end.
    EXPECT_EQ(page().execute("const b = document.querySelector('#build-log');"
                             "return b.scrollHeight > b.clientHeight && "
                             "b.scrollTop + b.clientHeight >= b.scrollHeight - 2;"),
              true);
    keep_screenshot("developer-project.png");
}

TEST_F(Developer, CancelBuildEndsALongBuildAndItsLinesStay) {
    TempDir project;
    std::ofstream(project / "build.sh") << "echo started; sleep 600\n";
    open("Project");
    fill("directory", project.path().string());
    fill("executable", "/bin/sh");
    fill("argText", "build.sh");
    confirmation("Run build");
    answer(true);
    page().wait_for("document.querySelector('#build-log').textContent === 'started\\n'");
    press("Cancel build");
    wait_for_notice("Build ended with signal: 15 (SIGTERM)");
    EXPECT_EQ(log(), "started\n");
}

TEST_F(Developer, TheLogKeepsOnlyTheNewest48000Characters) {
    TempDir project;
    // 20,000 lines of 6 digits and their line breaks (140,000 characters) written at once: the
    // page gets the newest of them, and its log is the same as if it had got every line.
    std::ofstream(project / "build.sh") << "seq 100000 119999\n";
    open("Project");
    fill("directory", project.path().string());
    fill("executable", "/bin/sh");
    fill("argText", "build.sh");
    confirmation("Run build");
    answer(true);
    page().wait_for("document.querySelector('#build-log').textContent.endsWith("
                    "'Build completed with exit status 0\\n')",
                    std::chrono::seconds(60));
    std::string all;
    for (int i = 100000; i < 120000; ++i)
        all += std::to_string(i) + "\n";
    all += "Build completed with exit status 0\n";
    const auto shown = log();
    ASSERT_EQ(shown.size(), 48000u);
    const auto newest = all.substr(all.size() - 48000);
    const auto differ = static_cast<std::size_t>(
        std::mismatch(shown.begin(), shown.end(), newest.begin()).first - shown.begin());
    EXPECT_EQ(differ, shown.size()) << "shown from there: " << shown.substr(differ, 40)
                                    << "\nexpected: " << newest.substr(differ, 40);
}

TEST_F(Developer, ValidateAndPublishPreviewShowTheirNoticesAndTheUploadProgress) {
    const auto name_space = claim_namespace();
    TempDir project;
    write_web_build(project.path());
    open("Project");
    fill("project", name_space + "/lantern");
    fill("version", "1.0.0");
    fill("directory", project.path().string());
    fill("web", "web");
    fill("requiredText", "index.html\nmissing.png");
    fill("title", "Lantern");

    press("Validate");
    wait_for_notice("Missing required web asset: missing.png");
    fill("requiredText", "index.html");
    press("Validate");
    wait_for_notice("Build outputs validated");

    EXPECT_EQ(confirmation("Publish preview"),
              json({"Publish preview?",
                    name_space + "/lantern@1.0.0 will be available by pinned link.", "Publish"}));
    answer(true);
    wait_for_notice("Preview published");
    // Progress counts the uploaded bytes: the 1.5 MiB of data first, then the page.
    const auto seen = notices();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Uploaded 1.50 MiB"), seen.end()) << seen;
    page().wait_for("document.querySelector('#content .tabs .active')?.textContent === "
                    "'Releases'");
    const auto release =
        headless({{"op", "game"}, {"project", name_space + "/lantern"}, {"version", "1.0.0"}});
    EXPECT_EQ(release["metadata"]["title"], "Lantern");
}

TEST_F(Developer, AccountActionsKeepTheSecretUntilTheyWorkAndShowARecoveryCodeOnce) {
    open("Account");
    const auto set_inputs = [&](const std::string& name_space, const std::string& secret) {
        page().execute("const [n, s] = document.querySelectorAll('#content input');"
                       "n.value = arguments[0]; s.value = arguments[1];",
                       {name_space, secret});
    };
    const auto secret = [&] {
        return page().execute(
            "return document.querySelector('#content input[type=password]').value;");
    };
    const auto name_space = fresh_namespace();

    // A refused key stays typed; cancelling sends nothing.
    set_inputs(name_space, "not a key");
    EXPECT_EQ(confirmation("Connect key"),
              json({"Connect key", name_space + " · Connect key?", "Connect key"}));
    answer(false);
    confirmation("Connect key");
    answer(true);
    wait_for_notice("Invalid publisher key");
    EXPECT_EQ(secret(), "not a key");

    // Claiming shows the recovery code once, then the dialog forgets it.
    confirmation("Claim namespace");
    answer(true);
    page().wait_for("document.querySelector('#dialog').open");
    const auto code = text("#dialog-body");
    EXPECT_EQ(text("#dialog-title"), "Save your recovery code");
    EXPECT_EQ(text("#dialog-accept"), "Saved");
    EXPECT_EQ(code.size(), 64u) << code;
    answer(true);
    wait_for_notice("Claim namespace completed");
    EXPECT_EQ(text("#dialog-body"), "");
    EXPECT_EQ(secret(), "");

    // Rotating works with the stored key and hands out no code.
    confirmation("Rotate key");
    answer(true);
    wait_for_notice("Rotate key completed");
    EXPECT_FALSE(page().execute("return document.querySelector('#dialog').open;").get<bool>());

    confirmation("Revoke key");
    answer(true);
    wait_for_notice("Revoke key completed");
    confirmation("Rotate key");
    answer(true);
    wait_for_notice("Connect a publisher key first", true);

    // The recovery code typed in brings the namespace back, with a new code.
    set_inputs(name_space, code);
    confirmation("Recover namespace");
    answer(true);
    page().wait_for("document.querySelector('#dialog').open");
    const auto second = text("#dialog-body");
    EXPECT_EQ(second.size(), 64u);
    EXPECT_NE(second, code);
    answer(false);
    wait_for_notice("Recover namespace completed");
    EXPECT_EQ(text("#dialog-body"), "");
    EXPECT_EQ(secret(), "");
    confirmation("Rotate key");
    answer(true);
    wait_for_notice("Rotate key completed");

    // A key typed in is kept as the namespace's key: publishing with it works.
    set_inputs("copperleaf", seed_key("copperleaf"));
    confirmation("Connect key");
    answer(true);
    wait_for_notice("Connect key completed");
    EXPECT_EQ(secret(), "");
    keep_screenshot("developer-account.png");
}

// A text shaped like a day that no calendar has, in the year after `today`'s.
std::string impossible_day(const std::string& today) {
    return std::to_string(std::stoi(today.substr(0, 4)) + 1) + "-13-01";
}

// Draws the activity chart of `answer` in the page and describes it.
json chart_of(Session& page, const json& answer) {
    return page.execute_async(R"js(
        const [answer, done] = arguments;
        import('./developer_chart.js').then(({activityChart}) => {
            const chart = activityChart(answer);
            if (chart === null) return done(null);
            document.body.append(chart);
            done({
                bars: [...chart.querySelectorAll('svg.chart-bytes rect.bar title')].map(t => t.textContent),
                verified: [...chart.querySelectorAll('svg.chart-verified rect.bar title')].map(t => t.textContent),
                legend: [...chart.querySelectorAll('.legend-item')].map(i => i.textContent),
                elements: [...chart.querySelectorAll('*')].map(e => e.localName)
                    .filter(n => !['figure', 'figcaption', 'span', 'svg', 'title', 'line', 'text', 'rect'].includes(n)),
                axis: [...chart.querySelectorAll('svg.chart-bytes text')].map(t => t.textContent),
            });
            chart.remove();
        }, e => done('import failed: ' + e));
    )js",
                              {answer});
}

TEST_F(Developer, TheActivityChartDrawsDaysByVersionAsTextOnly) {
    // No per-day figures: no chart.
    EXPECT_EQ(chart_of(page(), {{"rows", json::array()}}), nullptr);
    EXPECT_EQ(chart_of(page(), {{"rows", json::array()}, {"days", 30}}), nullptr);

    const auto today =
        page().execute("return new Date().toISOString().slice(0, 10);").get<std::string>();
    const auto day_before = page()
                                .execute("return new Date(Date.now() - 86400000).toISOString()"
                                         ".slice(0, 10);")
                                .get<std::string>();
    const json days = json::array({
        {{"date", day_before}, {"version", "1.0.0"}, {"bytes", 2048}, {"verified", 1}},
        {{"date", today}, {"version", "1.10.0"}, {"bytes", 1048576}, {"verified", 3}},
        {{"date", today}, {"version", "1.0.0"}, {"bytes", 1024}, {"verified", 0}},
        {{"date", today},
         {"version", "2.0.0<img src=x onerror=\"window.__pwned=1\">"},
         {"bytes", 5},
         {"verified", 2}},
        {{"date", "2001-01-01"}, {"version", "0.1.0"}, {"bytes", 9}, {"verified", 9}},
        {{"date", "not a day"}, {"version", "0.2.0"}, {"bytes", 9}, {"verified", 9}},
        // Written like a day but none: later than today, it must not become the last day.
        {{"date", impossible_day(today)}, {"version", "0.3.0"}, {"bytes", 9}, {"verified", 9}},
    });
    const auto chart = chart_of(page(), {{"rows", json::array()}, {"days", days}});
    ASSERT_TRUE(chart.is_object()) << chart;
    // Versions in numeric order; days outside the last 30 and undated entries are left out.
    EXPECT_EQ(chart["legend"],
              json({"1.0.0", "1.10.0", "2.0.0<img src=x onerror=\"window.__pwned=1\">"}));
    EXPECT_EQ(chart["bars"],
              json({day_before + " · 1.0.0 · 2.0 KiB", today + " · 1.0.0 · 1.0 KiB",
                    today + " · 1.10.0 · 1.0 MiB",
                    today + " · 2.0.0<img src=x onerror=\"window.__pwned=1\"> · 5 bytes"}));
    EXPECT_EQ(chart["verified"],
              json({day_before + " · 1.0.0 · 1 verified", today + " · 1.10.0 · 3 verified",
                    today + " · 2.0.0<img src=x onerror=\"window.__pwned=1\"> · 2 verified"}));
    EXPECT_EQ(chart["elements"], json::array());
    EXPECT_EQ(chart["axis"].back(), today);
    EXPECT_EQ(page().execute("return window.__pwned === undefined;"), true);
}

// ---- The release list: these need the host's select, rollout and analytics actions. ----

// Publishes `version` of `project` (web only) through the headless launcher.
void publish(const std::string& project, const std::string& version,
             const std::filesystem::path& folder) {
    headless({{"op", "publish"},
              {"recipe",
               {{"project", project},
                {"version", version},
                {"directory", folder.string()},
                {"web", "web"},
                {"title", "Lantern"}}}});
}

// The release list's panels as [heading, [buttons]].
json releases(Session& page) {
    return page.execute("return [...document.querySelectorAll('#release-list .release')]"
                        ".map(r => [r.querySelector('h3').textContent,"
                        " [...r.querySelectorAll('button')].map(b => b.textContent)]);");
}

TEST_F(Developer, SetStableAndARolloutFromStartToPromotion) {
    const auto name_space = claim_namespace();
    const auto project = name_space + "/lantern";
    TempDir folder;
    write_web_build(folder.path());
    publish(project, "1.0.0", folder.path());
    publish(project, "1.1.0", folder.path());

    open("Releases");
    fill("project", project);
    press("Load releases");
    page().wait_for("document.querySelector('#release-list .release')");
    EXPECT_EQ(text("#release-list h2"), "Release history");
    // No stable release: "Set stable" for every release, no rollout to start.
    EXPECT_EQ(releases(page()), json::parse(R"([["1.1.0", ["Playtest", "Copy link", "Set stable"]],
                                                ["1.0.0", ["Playtest", "Copy link", "Set stable"]]])"));
    EXPECT_EQ(
        confirmation("Set stable", "#release-list [data-version=\"1.0.0\"]"),
        json({"Change stable release?", project + "\nNo stable release → 1.0.0", "Set stable"}));
    answer(true);
    page().wait_for("document.querySelector('#release-list [data-version=\"1.0.0\"] h3')"
                    "?.textContent === '1.0.0 · stable'");
    EXPECT_EQ(releases(page()),
              json::parse(R"([["1.1.0", ["Playtest", "Copy link", "Start rollout", "Set stable"]],
        ["1.0.0 · stable", ["Playtest", "Copy link"]]])"));
    keep_screenshot("developer-releases.png");

    // A rollout of 1.1.0 to a quarter, then to 40 %.
    page().execute("document.querySelector('#release-list input[type=number]').value = '25';");
    press("Start rollout", "#release-list");
    page().wait_for("document.querySelector('#release-list .rollout')");
    EXPECT_EQ(text("#release-list .rollout"), "1.0.0 → 1.1.0 · 25%");
    EXPECT_EQ(page().execute("return document.querySelector('#release-list input').value;"), "25");
    EXPECT_EQ(releases(page()), json::parse(R"([["1.1.0", ["Playtest", "Copy link"]],
                                                ["1.0.0 · stable", ["Playtest", "Copy link"]]])"));
    page().execute("document.querySelector('#release-list input[type=number]').value = '40';");
    EXPECT_EQ(confirmation("Set percentage", "#release-list"),
              json({"Change rollout?", project + " · set", "Confirm"}));
    answer(true);
    page().wait_for("document.querySelector('#release-list .rollout')?.textContent === "
                    "'1.0.0 → 1.1.0 · 40%'");
    // A fraction never reaches the registry: the page asks for a whole percent first.
    page().execute("document.querySelector('#release-list input[type=number]').value = '12.5';");
    page().execute("window.__notices = [];");
    page().click_button("Set percentage", "#release-list");
    wait_for_notice("Error: Enter a whole percentage from 0 to 100");
    EXPECT_EQ(page().execute("return document.querySelector('#dialog').open;"), false);
    EXPECT_EQ(text("#release-list .rollout"), "1.0.0 → 1.1.0 · 40%");

    EXPECT_EQ(confirmation("Cancel rollout", "#release-list"),
              json({"Change rollout?", project + " · cancel", "Confirm"}));
    answer(true);
    page().wait_for("!document.querySelector('#release-list .rollout') && "
                    "document.querySelector('#release-list .release')");
    press("Start rollout", "#release-list");
    page().wait_for("document.querySelector('#release-list .rollout')?.textContent === "
                    "'1.0.0 → 1.1.0 · 10%'");
    confirmation("Promote to stable", "#release-list");
    answer(true);
    page().wait_for("!document.querySelector('#release-list .rollout') && "
                    "[...document.querySelectorAll('#release-list .release h3')]"
                    ".some(h => h.textContent === '1.1.0 · stable')");
    EXPECT_EQ(headless({{"op", "history"}, {"project", project}})["channels"]["stable"], "1.1.0");

    // Download activity of a web-only project: no native transfers.
    press("Download activity", "#release-list");
    page().wait_for("document.querySelector('#release-list .activity')");
    EXPECT_EQ(text("#release-list .activity h3"), "Native downloads · last 30 days");
    EXPECT_EQ(text("#release-list .activity p"), "No native transfers recorded.");

    // Copy link puts the pinned link on the clipboard; Playtest opens the web build.
    press("Copy link", "#release-list [data-version=\"1.0.0\"]");
    wait_for_notice("Pinned link copied");
    EXPECT_EQ(clipboard(), Desktop::registry_url + "/games/" + project + "?version=1.0.0");
    const auto main = page().window_handle();
    press("Playtest", "#release-list [data-version=\"1.0.0\"]");
    page().wait_for_windows(2);
    for (const auto& handle : page().window_handles())
        if (handle != main)
            page().switch_to(handle);
    page().wait_for("document.readyState === 'complete'");
    EXPECT_TRUE(page().execute("return location.href;").get<std::string>().ends_with("1.0.0/"));
    page().close_window();
    page().switch_to(main);
}

TEST_F(Developer, DownloadActivityListsTheNativeTransfersAndChartsThem) {
    connect_key("copperleaf", seed_key("copperleaf"));
    headless({{"op", "install"},
              {"project", "copperleaf/drift-lane"},
              {"version", "1.0.0"},
              {"pin", true}});
    open("Releases");
    fill("project", "copperleaf/drift-lane");
    press("Load releases");
    page().wait_for("document.querySelector('#release-list .release')");
    press("Download activity", "#release-list");
    page().wait_for("document.querySelector('#release-list .activity-row')");
    const auto rows = page().execute("return [...document.querySelectorAll('#release-list "
                                     ".activity-row')].map(p => p.textContent);");
    const auto today =
        page().execute("return new Date().toISOString().slice(0, 10);").get<std::string>();
    ASSERT_FALSE(rows.empty());
    const auto first = rows[0].get<std::string>();
    EXPECT_TRUE(first.starts_with(today + " · 1.0.0 · " + machine_key() + " · ")) << first;
    EXPECT_TRUE(first.ends_with(" verified downloads")) << first;
    // The chart draws the same day by version.
    EXPECT_GT(page().execute("return document.querySelectorAll("
                             "'#release-list .activity svg.chart-bytes rect.bar').length;"),
              0);
    EXPECT_EQ(text("#release-list .activity .legend-item"), "1.0.0");
    page().execute(
        "document.querySelector('#release-list .activity').scrollIntoView({block: 'end'});");
    keep_screenshot("developer-activity.png");
}

// ---- The release list on its error paths. ----

// Stores the seeded key of `name_space` for the registry that headless launchers use now.
void store_seed_key(const std::string& name_space) {
    headless({{"op", "account"},
              {"namespace", name_space},
              {"action", "connect"},
              {"secret", seed_key(name_space)}});
}

TEST_F(Developer, PlaytestOfANativeReleaseInstallsItPinnedWithItsProgressAndOpensIt) {
    store_seed_key("copperleaf");
    open("Releases");
    fill("project", "copperleaf/drift-lane");
    press("Load releases");
    const std::string panel = "#release-list [data-version=\"1.1.0\"]";
    page().wait_for("document.querySelector('" + panel + "')");
    // What the release's own status area shows as the install reports its progress; the
    // page's listener was registered at start-up, so it has drawn each report already.
    page().execute(R"js(
        const scope = arguments[0];
        window.__phases = [];
        window.kivo.listen('install-progress', () => {
            const phase = document.querySelector(scope + ' .status .progress-phase');
            if (phase) window.__phases.push(phase.textContent);
        });
        window.__notices = [];
    )js",
                   {panel});
    page().click_button("Playtest", panel);
    wait_for_notice("Game opened");
    page().wait_for("document.querySelector('#heading').textContent === 'Library'");
    EXPECT_EQ(notices().at(0), "Downloading and verifying Drift Lane…");
    const auto phases = page().execute("return window.__phases;");
    ASSERT_FALSE(phases.empty()) << "no progress in the release's status area";
    EXPECT_EQ(phases.at(0), "Downloading") << phases;

    // Installed as that exact release and pinned to it, though 1.0.0 is the stable one. (An
    // earlier test's 1.0.0 may still be listed as a historical installation.)
    const auto library = headless({{"op", "library"}});
    json current;
    for (const auto& entry : library)
        if (entry["project"] == "copperleaf/drift-lane" && entry["historical"] == false)
            current = entry;
    ASSERT_TRUE(current.is_object()) << library;
    EXPECT_EQ(current["version"], "1.1.0");
    EXPECT_EQ(current["pinned"], true);
}

TEST_F(Developer, AGameThatQuitsAtOnceShowsItsStatusAndItsLog) {
    const auto name_space = claim_namespace();
    const std::string project = name_space + "/quitter";
    // A Linux package whose game fails at once, saying why on its error output.
    TempDir folder;
    std::filesystem::create_directories(folder / "game");
    std::ofstream(folder / "game/quitter")
        << "#!/bin/sh\necho 'Quitter: no level data found' >&2\nexit 3\n";
    std::filesystem::permissions(folder / "game/quitter", std::filesystem::perms(0755));
    ASSERT_EQ(output_of("tar czf '" + (folder / "quitter.tar.gz").string() + "' -C '" +
                        (folder / "game").string() + "' .")
                  .second,
              0);
    headless({{"op", "publish"},
              {"recipe",
               {{"project", project},
                {"version", "1.0.0"},
                {"directory", folder.path().string()},
                {"archives", {{machine_key(), "quitter.tar.gz"}}},
                {"title", "Quitter"}}}});
    headless({{"op", "install"}, {"project", project}, {"version", "1.0.0"}, {"pin", false}});

    page().click_button("Library", ".sidebar");
    page().wait_for("document.querySelector('#heading').textContent === 'Library' && "
                    "document.querySelector('#content .card')");
    press("Play", "#content .card");
    page().wait_for("document.querySelector('#content .card .status-failure')?.textContent === "
                    "'Quitter quit at once (exit status 3):'");
    wait_for_notice("Quitter quit at once (exit status 3): Show log");
    // The log opens in the launcher, in its dialog.
    page().click_button("Show log", "#content .card");
    page().wait_for("document.querySelector('#dialog').open");
    EXPECT_EQ(text("#dialog-title"), "Log of Quitter");
    EXPECT_NE(text("#dialog .game-log").find("Quitter: no level data found"), std::string::npos)
        << text("#dialog .game-log");
    page().click_button("Close", "#dialog");
}

TEST_F(Developer, DiscoverMarksAGameWithoutABuildForThisMachineAndItsDetailsSayWhichItHas) {
    const auto name_space = claim_namespace();
    const std::string project = name_space + "/orchard";
    // A macOS bundle, and nothing else: no web build, no Linux package.
    TempDir folder;
    std::filesystem::create_directories(folder / "Orchard.app/Contents/MacOS");
    std::ofstream(folder / "Orchard.app/Contents/Info.plist") << "<plist/>";
    std::ofstream(folder / "Orchard.app/Contents/MacOS/orchard") << "#!/bin/sh\n";
    std::filesystem::permissions(folder / "Orchard.app/Contents/MacOS/orchard",
                                 std::filesystem::perms(0755));
    ASSERT_EQ(output_of("tar czf '" + (folder / "orchard.tar.gz").string() + "' -C '" +
                        folder.path().string() + "' Orchard.app")
                  .second,
              0);
    headless({{"op", "publish"},
              {"recipe",
               {{"project", project},
                {"version", "1.0.0"},
                {"directory", folder.path().string()},
                {"archives", {{"macos-aarch64", "orchard.tar.gz"}}},
                {"title", "Orchard"}}}});
    headless({{"op", "select"}, {"project", project}, {"version", "1.0.0"}});

    const std::string here = machine_key() == "linux-aarch64" ? "Linux Arm64" : "Linux x86-64";
    page().click_button("Discover", ".sidebar");
    page().wait_for("[...document.querySelectorAll('#content .grid .card h3')]"
                    ".some(h => h.textContent === 'Orchard')");
    // Each card's title and the note under it, if any: only Orchard's says it cannot run here.
    const auto notes = page().execute(
        "return Object.fromEntries([...document.querySelectorAll('#content .grid .card')]"
        ".map(c => [c.querySelector('h3').textContent,"
        " c.querySelector('.unavailable-note')?.textContent ?? null]));");
    EXPECT_EQ(notes.at("Orchard"), "Not available for " + here) << notes;
    EXPECT_TRUE(notes.at("Drift Lane").is_null()) << notes;
    EXPECT_TRUE(notes.at("Kestrel").is_null()) << notes;

    page().execute("const card = [...document.querySelectorAll('#content .grid .card')]"
                   ".find(c => c.querySelector('h3').textContent === 'Orchard');"
                   "card.querySelector('button').click();");
    page().wait_for("document.querySelector('#content .panel .unavailable-note')");
    EXPECT_EQ(text("#content .panel .unavailable-note"),
              "This game has builds for macOS (Apple silicon) only");
    EXPECT_EQ(page().execute("return document.querySelectorAll('#content .panel .actions "
                             "button').length;"),
              0);

    // Every platform key reads as players name it.
    EXPECT_EQ(page().execute_async(R"js(
        const done = arguments[0];
        import('./games.js').then(m => done(
            ['linux-x86_64', 'linux-aarch64', 'macos-aarch64', 'macos-x86_64'].map(m.platformName)));
    )js"),
              json({"Linux x86-64", "Linux Arm64", "macOS (Apple silicon)", "macOS (Intel)"}));
}

// Points the launchers started from here on at another registry, until dropped.
class RegistryOverride {
  public:
    explicit RegistryOverride(const std::string& base) { point_at(base); }
    RegistryOverride(const RegistryOverride&) = delete;
    RegistryOverride& operator=(const RegistryOverride&) = delete;
    ~RegistryOverride() { point_at(Desktop::registry_url); }

  private:
    static void point_at(const std::string& base) {
        ::setenv("KIVO_LAUNCHER_REGISTRY", base.c_str(), 1);
        ::setenv("KIVO_LAUNCHER_SITE", base.c_str(), 1);
    }
};

TEST_F(Developer, DownloadActivityListsItsRowsWhateverDaysTheChartCarries) {
    // The development registry always sends real days; a stand-in sends one that is not.
    ScriptedRegistry registry;
    const RegistryOverride pointed(registry.base());
    const auto today =
        page().execute("return new Date().toISOString().slice(0, 10);").get<std::string>();
    const std::string project = "copperleaf/odd-days";
    registry.json("/v2/" + project + "/releases",
                  {{"project", project},
                   {"channels", {{"stable", "1.0.0"}, {"beta", nullptr}}},
                   {"releases", json::array({{{"version", "1.0.0"}}})}});
    registry.json("/v2/" + project + "/rollout?action=status",
                  {{"project", project}, {"rollout", nullptr}, {"stable", "1.0.0"}});
    registry.json(
        "/v2/" + project + "/analytics",
        {{"project", project},
         {"days", 30},
         {"rows", json::array({{{"day", today},
                                {"version", "1.0.0"},
                                {"target", "macos-aarch64"},
                                {"bytes", 4096},
                                {"verified", 2}}})},
         {"chart",
          {{"days", json::array({today, impossible_day(today)})},
           {"versions",
            json::array({{{"version", "1.0.0"}, {"bytes", {4096, 7}}, {"verified", {2, 7}}}})}}}});
    store_seed_key("copperleaf");
    // A launcher reads its registry when it starts: a new window, on the stand-in.
    TearDown();
    SetUp();

    open("Releases");
    fill("project", project);
    press("Load releases");
    page().wait_for("document.querySelector('#release-list .release')");
    press("Download activity", "#release-list");
    page().wait_for("document.querySelector('#release-list .activity')");
    EXPECT_EQ(
        page().execute("return [...document.querySelectorAll('#release-list .activity-row')]"
                       ".map(p => p.textContent);"),
        json({today + " · 1.0.0 · macos-aarch64 · 4096 bytes served · 2 verified downloads"}));
    // The chart draws the real day and leaves the other out.
    EXPECT_EQ(page().execute("return [...document.querySelectorAll('#release-list .activity "
                             "svg.chart-bytes rect.bar title')].map(t => t.textContent);"),
              json({today + " · 1.0.0 · 4.0 KiB"}));
    EXPECT_EQ(notices(), json::array());
}

// Sets the share of the running rollout of `project` in the registry's own store, as a
// registry that counts in basis points may report it.
void store_share(const std::string& project, int basis_points) {
    sqlite3* db = nullptr;
    const auto file = Desktop::registry_data() / "registry.sqlite3";
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "UPDATE rollouts SET basis_points=? WHERE project=?", -1, &update,
                       nullptr);
    sqlite3_bind_int(update, 1, basis_points);
    sqlite3_bind_text(update, 2, project.c_str(), -1, SQLITE_TRANSIENT);
    const int stepped = sqlite3_step(update);
    const int changed = sqlite3_changes(db);
    sqlite3_finalize(update);
    sqlite3_close(db);
    ASSERT_EQ(stepped, SQLITE_DONE);
    ASSERT_EQ(changed, 1);
}

TEST_F(Developer, AFractionalShareIsSetAgainAsItIsAndAnEmptyPercentIsRefused) {
    const std::string project = "copperleaf/drift-lane";
    store_seed_key("copperleaf");
    const auto share = [&] {
        return headless({{"op", "rollout"}, {"project", project}, {"action", "status"}})["rollout"];
    };
    headless({{"op", "rollout"},
              {"project", project},
              {"action", "start"},
              {"version", "1.1.0"},
              {"percent", 12}});
    store_share(project, 1250);
    open("Releases");
    fill("project", project);
    press("Load releases");
    page().wait_for("document.querySelector('#release-list .rollout')");
    EXPECT_EQ(text("#release-list .rollout"), "1.0.0 → 1.1.0 · 12.5%");
    EXPECT_EQ(page().execute("return document.querySelector('#release-list input').value;"),
              "12.5");

    // Set again as shown: the share stays exactly what it was, and nothing fails.
    EXPECT_EQ(confirmation("Set percentage", "#release-list"),
              json({"Change rollout?", project + " · set", "Confirm"}));
    page().execute("window.__shown = document.querySelector('#release-list');");
    answer(true);
    page().wait_for("document.querySelector('#release-list') !== window.__shown && "
                    "document.querySelector('#release-list .rollout')");
    EXPECT_EQ(notices(), json::array());
    EXPECT_EQ(text("#release-list .rollout"), "1.0.0 → 1.1.0 · 12.5%");
    EXPECT_EQ(share()["basis_points"], 1250);

    // An empty field asks for a percentage; no dialog, no change.
    page().execute("document.querySelector('#release-list input').value = '';"
                   "window.__notices = [];");
    page().click_button("Set percentage", "#release-list");
    wait_for_notice("Error: Enter a whole percentage from 0 to 100");
    EXPECT_EQ(page().execute("return document.querySelector('#dialog').open;"), false);
    EXPECT_EQ(share()["basis_points"], 1250);

    // Cancelled, the rollout can start again, and an empty field starts nothing either.
    confirmation("Cancel rollout", "#release-list");
    answer(true);
    page().wait_for("!document.querySelector('#release-list .rollout') && "
                    "document.querySelector('#release-list .release')");
    EXPECT_EQ(share(), nullptr);
    page().execute("document.querySelector('#release-list input').value = '';");
    press("Start rollout", "#release-list");
    wait_for_notice("Error: Enter a whole percentage from 0 to 100");
    EXPECT_EQ(share(), nullptr);
}

// The Account tab with a key store of its own (a gnome-keyring in a D-Bus session of the
// WebDriver server and the launcher), behind a registry that forwards to the seeded one and
// locks that key store while it acts on a claim when asked to.
class AccountKeyStore : public Developer {
  protected:
    void SetUp() override {
        const auto forward = [this](const httplib::Request& req, httplib::Response& res) {
            if (req.method == "POST" && req.path.ends_with("/signup") &&
                lock_next_claim.exchange(false))
                lock_key_store();
            httplib::Client upstream(Desktop::registry_url);
            httplib::Headers headers;
            for (const char* name : {"Authorization", "X-Kivo-Installation", "Content-Type"})
                if (req.has_header(name))
                    headers.emplace(name, req.get_header_value(name));
            const auto answer =
                req.method == "GET" ? upstream.Get(req.target, headers) : upstream.send([&] {
                    httplib::Request out;
                    out.method = req.method;
                    out.path = req.target;
                    out.headers = headers;
                    out.body = req.body;
                    return out;
                }());
            res.status = answer ? answer->status : 502;
            if (answer)
                res.set_content(answer->body, answer->get_header_value("Content-Type"));
        };
        proxy_.server.Get(".*", forward);
        proxy_.server.Post(".*", forward);
        proxy_.server.Put(".*", forward);
        proxy_.start();
        registry_.emplace("KIVO_LAUNCHER_REGISTRY", proxy_.base().c_str());
        Developer::SetUp();
    }
    void TearDown() override {
        session_.reset();
        // The WebDriver server ends its D-Bus session and keyring when it ends.
        std::ifstream pid(bus_file_.string() + ".pid");
        if (pid_t server = 0; pid >> server && server > 0)
            ::kill(server, SIGTERM);
        for (int i = 0; i < 250 && driver_.running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Developer::TearDown();
        proxy_.stop();
        registry_.reset();
    }
    std::vector<std::string> driver_command(int port) override {
        return {KIVO_WITH_KEYRING,
                "sh",
                "-c",
                "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" >\"$0\"; echo $$ >\"$0.pid\"; "
                "exec WebKitWebDriver --port=\"$1\"",
                bus_file_.string(),
                std::to_string(port)};
    }

    // Locks the login keyring of the launcher's session, as a screen lock would.
    void lock_key_store() {
        std::ifstream address(bus_file_);
        std::string bus;
        std::getline(address, bus);
        const auto [output, status] =
            run_shell("DBUS_SESSION_BUS_ADDRESS='" + bus +
                      "' gdbus call --session --dest org.freedesktop.secrets --object-path "
                      "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                      "\"['/org/freedesktop/secrets/collection/login']\"");
        EXPECT_EQ(status, 0) << output;
    }

    // Types the namespace and the secret of the Account tab.
    void set_inputs(const std::string& name_space, const std::string& secret) {
        page().execute("const [n, s] = document.querySelectorAll('#content input');"
                       "n.value = arguments[0]; s.value = arguments[1];",
                       {name_space, secret});
    }
    std::string secret_input() {
        return page()
            .execute("return document.querySelector('#content input[type=password]').value;")
            .get<std::string>();
    }

    std::atomic<bool> lock_next_claim = false;
    TempDir files_;
    std::filesystem::path bus_file_ = files_ / "bus";
    LoopbackServer proxy_;
    std::optional<ScopedEnv> registry_;
};

TEST_F(AccountKeyStore, AKeyTheStoreCouldNotTakeIsShownOnceWithItsFailureAndACopyButton) {
    open("Account");
    const auto name_space = fresh_namespace();
    const auto stored_nowhere = std::string("The publisher key could not be stored: Cannot "
                                            "create an item in a locked collection");
    set_inputs(name_space, "");
    lock_next_claim = true;
    confirmation("Claim namespace");
    answer(true);
    // The store asks to unlock the keyring it finds locked; the user dismisses the prompt.
    const auto prompt = x_window("Unlock Login Keyring");
    ASSERT_FALSE(prompt.empty());
    keys_in(prompt, "Escape");
    page().wait_for("document.querySelector('#dialog').open");
    EXPECT_EQ(text("#dialog-title"), "Your new key was not stored");
    EXPECT_EQ(text("#dialog-accept"), "Saved");
    const auto body = text("#dialog-body");
    EXPECT_TRUE(body.starts_with(stored_nowhere)) << body;
    const auto key = text("#dialog-body code[data-secret='Publisher key']");
    const auto code = text("#dialog-body code[data-secret='Recovery code']");
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(code.size(), 64u);
    EXPECT_NE(key, code);
    EXPECT_EQ(page().execute("return [...document.querySelectorAll('#dialog-body button')]"
                             ".map(b => b.textContent);"),
              json({"Copy", "Copy"}));
    keep_screenshot("developer-account-unsaved.png");

    // Copy puts the key on the clipboard, pressed as a user presses it.
    page().execute("document.querySelector('#dialog-body button').focus();");
    press_key("space");
    page().wait_for("document.querySelector('#dialog-body button').textContent === 'Copied'");
    EXPECT_EQ(clipboard(), key);

    // Closed, the dialog forgets both; the failure stays as the notice.
    answer(true);
    wait_for_notice(stored_nowhere);
    EXPECT_EQ(text("#dialog-body"), "");
    EXPECT_EQ(secret_input(), "");
    httplib::Client registry(Desktop::registry_url);
    const auto analytics =
        registry.Get("/v2/" + name_space + "/game/analytics", {{"Authorization", "Bearer " + key}});
    ASSERT_TRUE(analytics);
    EXPECT_NE(analytics->status, 401);
    EXPECT_NE(analytics->status, 403);

    // The store is locked now: connecting the key says so and keeps it typed, and a claim is
    // refused before the registry acts.
    set_inputs(name_space, key);
    confirmation("Connect key");
    answer(true);
    wait_for_notice("The key store is locked: unlock it and try again");
    EXPECT_EQ(secret_input(), key);
    const auto unclaimed = fresh_namespace();
    set_inputs(unclaimed, "");
    confirmation("Claim namespace");
    answer(true);
    wait_for_notice("The key store is locked: unlock it and try again");
    EXPECT_FALSE(page().execute("return document.querySelector('#dialog').open;").get<bool>());
    const auto claim = registry.Post("/v2/publishers/" + unclaimed + "/signup");
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->status, 200) << "the namespace was still free";
}

// The whole log of a long build: a file per project, which the view opens with the desktop's
// viewer while it shows only the tail. The viewer here is a stand-in "xdg-open" first on the
// PATH the launcher inherits, which writes down what it was asked to open.
class BuildLogFile : public Developer {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(bin_ / "bin");
        std::ofstream(bin_ / "bin/xdg-open")
            << "#!/bin/sh\nprintf %s \"$1\" > '" << (bin_ / "opened.part").string() << "'\n"
            << "mv '" << (bin_ / "opened.part").string() << "' '" << (bin_ / "opened").string()
            << "'\n";
        std::filesystem::permissions(bin_ / "bin/xdg-open", std::filesystem::perms::owner_all);
        Developer::SetUp();
    }
    std::vector<std::string> driver_command(int port) override {
        return {"env", "PATH=" + (bin_ / "bin").string() + ":" + std::getenv("PATH"),
                "WebKitWebDriver", "--port=" + std::to_string(port)};
    }
    std::string opened() {
        for (int i = 0; i < 500 && !std::filesystem::exists(bin_ / "opened"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(bin_ / "opened");
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void build(const std::string& script) {
        std::ofstream(project_ / "build.sh") << script;
        confirmation("Run build");
        answer(true);
        page().wait_for("document.querySelector('#build-log').textContent.endsWith("
                        "'Build completed with exit status 0\\n')",
                        std::chrono::seconds(60));
    }
    bool note_shown() {
        return page()
            .execute("const n = document.querySelector('#build-log-note');"
                     "return !!n && !n.hidden && n.textContent !== '';")
            .get<bool>();
    }

    TempDir bin_, project_;
};

TEST_F(BuildLogFile, ALongBuildShowsItsTailAndOpensItsWholeLogFromAFile) {
    open("Project");
    fill("project", "studio/buildlog");
    fill("directory", project_.path().string());
    fill("executable", "/bin/sh");
    fill("argText", "build.sh");
    // Nothing built yet: no file to open.
    press("Open full log");
    wait_for_notice("No build log of this project yet");

    build("echo short\n");
    EXPECT_EQ(log(), "short\nBuild completed with exit status 0\n");
    EXPECT_FALSE(note_shown());

    // 400,000 lines, far more than the view keeps: it shows the newest 48,000 characters and
    // says where the rest is.
    build("seq 100000 499999\n");
    std::string tail;
    for (int i = 490000; i < 500000; ++i)
        tail += std::to_string(i) + "\n";
    tail += "Build completed with exit status 0\n";
    const auto shown = log();
    ASSERT_EQ(shown.size(), 48000u);
    EXPECT_TRUE(tail.ends_with(shown));
    EXPECT_TRUE(note_shown());
    // The note stays across a reopening of the view.
    page().click_button("Library", ".sidebar");
    open("Project");
    EXPECT_TRUE(note_shown());

    press("Open full log");
    const auto path = headless({{"op", "build_log"}, {"project", "studio/buildlog"}});
    EXPECT_EQ(path.at("exists"), true);
    EXPECT_EQ(opened(), path.at("path").get<std::string>());
    std::string all;
    for (int i = 100000; i < 500000; ++i)
        all += std::to_string(i) + "\n";
    std::ifstream file(path.at("path").get<std::string>());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), all)
        << "every line is in the file, the outcome is the page's own";

    // The next build starts afresh, and so does the note.
    build("echo again\n");
    EXPECT_FALSE(note_shown());
}

}  // namespace
