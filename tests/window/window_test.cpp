// The launcher window as a user meets it: the real program under Xvfb, driven through
// WebKitWebDriver, with the real page and the real dispatcher behind it.

#include "../support/http_server.hpp"
#include "desktop.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace kivo::test;
using nlohmann::json;

const auto* const desktop = ::testing::AddGlobalTestEnvironment(new Desktop);

std::filesystem::path data_home() {
    return std::getenv("XDG_DATA_HOME");
}

std::filesystem::path cache_root() {
    return std::filesystem::path(std::getenv("XDG_CACHE_HOME")) / "example.kivo.cli";
}

// Where the installed games are kept, apart from the cache.
std::filesystem::path kept_root() {
    return data_home() / "example.kivo.cli";
}

// Runs one headless action against the same data directory as the window.
void headless(const std::string& action) {
    const std::string command = "'" + launcher + "' action '" + action + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << action;
}

// The result of one headless action against the same data directory as the window.
json headless_answer(const std::string& action) {
    const auto [output, status] =
        output_of("'" + launcher + "' action '" + action + "' 2>/dev/null");
    if (status != 0)
        throw std::runtime_error("headless " + action + " failed");
    return json::parse(output);
}

TEST(StartUp, TheShippedLauncherHasNoRemoteControlSwitch) {
    const auto [output, status] = run_shell("timeout 20 '" + launcher + "' --automation");
    EXPECT_EQ(status, 2) << output;
    EXPECT_TRUE(output.starts_with("usage: kivo-launcher\n")) << output;
}

TEST(StartUp, AnUnusableDataDirectoryStopsTheWindowWithItsText) {
    kivo::test::TempDir dir;
    std::ofstream(dir / "file") << "not a directory";
    const auto [output, status] =
        run_shell("XDG_DATA_HOME='" + (dir / "file").string() + "' timeout 20 '" + launcher + "'");
    EXPECT_EQ(status, 1) << output;
    EXPECT_TRUE(output.ends_with("Not a directory (os error 20)\n")) << output;
}

class Window : public LauncherWindow {
  protected:
    void SetUp() override {
        const auto url = registry();
        if (url.empty())
            GTEST_SKIP() << "no development registry in this build";
        // The launcher inherits the driver's environment.
        ::setenv("KIVO_LAUNCHER_REGISTRY", url.c_str(), 1);
        ::setenv("KIVO_LAUNCHER_SITE", url.c_str(), 1);
        // Each test starts with an empty library: the record store and the installed games
        // live in the data folder, the archives in the cache.
        std::filesystem::remove_all(data_home());
        std::filesystem::remove_all(cache_root());
        const int port = free_port();
        open_window({"WebKitWebDriver", "--port=" + std::to_string(port)}, port);
    }

    /// The registry the launcher talks to: here one that is not there (nothing listens on
    /// a port that was just free), so every registry read fails.
    virtual std::string registry() {
        return "http://127.0.0.1:" + std::to_string(kivo::test::free_port());
    }

    // Every button label in the content area, in order.
    std::vector<std::string> buttons() {
        return page().execute("return [...document.querySelectorAll('#content button')]"
                              ".map(b => b.textContent);");
    }
};

// The launcher against the seeded development registry.
class Store : public Window {
  protected:
    std::string registry() override { return Desktop::registry_url; }

    // The Library view's cards, each as [title, small text, [button labels]] (the menu entry
    // buttons left out).
    json cards() {
        return page().execute("return [...document.querySelectorAll('#content .grid .card')]"
                              ".map(c => [c.querySelector('h3').textContent,"
                              " c.querySelector('.small').textContent,"
                              " [...c.querySelectorAll('button:not(.menu-entries button)')]"
                              ".map(b => b.textContent)]);");
    }

    // Starts counting how often a view is drawn into the content area.
    void count_draws() {
        page().execute(R"js(
            window.__draws = 0;
            window.__drawn?.disconnect();
            window.__drawn = new MutationObserver(records => {
                for (const record of records)
                    for (const node of record.addedNodes)
                        if (node.matches?.('.grid, .empty')) window.__draws++;
            });
            window.__drawn.observe(document.querySelector('#content'), {childList: true});
        )js");
    }
    // Waits until the Library view has been drawn twice since `count_draws`: once from the
    // listing and once more with the background catalogue, so its update buttons are final.
    void wait_for_library() {
        page().wait_for("window.__draws >= 2 && "
                        "document.querySelector('#heading').textContent === 'Library'");
    }
    void click_then_library(const std::string& label, const std::string& scope) {
        count_draws();
        page().click_button(label, scope);
        wait_for_library();
    }

    // Clicks an action button that leaves the view in place and waits for its action to end.
    void press(const std::string& label, const std::string& scope) {
        page().press_button(label, scope, std::chrono::seconds(10));
    }

    // From now on records, in the page, every "install-progress" event together with what
    // the status area in `scope` shows once the page has drawn it: the page's own listener
    // was registered at start-up, so it runs first.
    void record_progress(const std::string& scope) {
        page().execute(R"js(
            window.__progress = [];
            window.__scope = arguments[0];
            window.__recording ??= window.kivo.listen('install-progress', ({payload}) => {
                const status = document.querySelector(window.__scope + ' .status');
                const bar = status?.querySelector('progress');
                const text = s => status?.querySelector(s)?.textContent ?? null;
                window.__progress.push({event: payload, phase: text('.progress-phase'),
                    figures: text('.progress-figures'),
                    bar: bar?.hasAttribute('value') ? [bar.value, bar.max] : null});
            });
        )js",
                       {scope});
    }

    // A byte count as the page writes it.
    std::string size_text(const json& bytes) {
        return page()
            .execute_async(R"js(
            const [bytes, done] = arguments;
            import(new URL('progress.js', location.href)).then(({formatSize}) => done(formatSize(bytes)));
        )js",
                           {bytes})
            .get<std::string>();
    }

    // Opens the confirmation of `label` in `scope`; its [title, body, accept label].
    json confirmation(const std::string& label, const std::string& scope) {
        page().click_button(label, scope);
        page().wait_for("document.querySelector('#dialog').open");
        return page().execute("return ['#dialog-title', '#dialog-body', '#dialog-accept']"
                              ".map(s => document.querySelector(s).textContent);");
    }

    // Opens the featured web game's details, plays it on the web and switches to its game
    // window once its page has loaded; the launcher window's handle, to switch back.
    std::string open_featured_game_window() {
        page().click_button("Open game", "#content .hero");
        page().wait_for("document.querySelector('#content .picker')");
        const auto main = page().window_handle();
        page().click_button("Play on Web", "#content");
        page().wait_for_windows(2);
        for (const auto& handle : page().window_handles())
            if (handle != main)
                page().switch_to(handle);
        page().wait_for("document.readyState === 'complete'");
        return main;
    }

    // Clicks "Play on Web" in `scope` and returns the address of the game window it opens,
    // which it then closes again.
    std::string play_on_web(const std::string& scope) {
        const auto main = page().window_handle();
        press("Play on Web", scope);
        page().wait_for_windows(2);
        for (const auto& handle : page().window_handles())
            if (handle != main)
                page().switch_to(handle);
        page().wait_for("document.readyState === 'complete'");
        const auto address = page().execute("return location.href;").get<std::string>();
        page().close_window();
        page().switch_to(main);
        return address;
    }
};

const char* const install_drift_lane =
    R"({"op":"install","project":"copperleaf/drift-lane","version":"stable","pin":false})";

// Moves the development registry's stable channel of Drift Lane, as its publisher would.
void set_drift_lane_stable(const std::string& version) {
    std::ifstream keys(std::filesystem::path(std::getenv("HOME")) / "registry" /
                       "seed-publishers.json");
    const auto token = json::parse(keys).at("copperleaf").get<std::string>();
    httplib::Client client(Desktop::registry_url);
    const auto answer = client.Put("/v1/copperleaf/drift-lane/rollback/" + version,
                                   {{"Authorization", "Bearer " + token}}, "", "text/plain");
    if (!answer || answer->status != 200)
        throw std::runtime_error("cannot move the stable channel to " + version);
}

// Drift Lane's stable channel stays at `version` until the guard ends, then goes back to 1.0.0.
struct StableMoved {
    ~StableMoved() {
        try {
            set_drift_lane_stable("1.0.0");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
};

[[nodiscard]] StableMoved drift_lane_stable_for_now(const std::string& version) {
    set_drift_lane_stable(version);
    return {};
}

TEST_F(Window, OpensAsKivoAt1060By740AndRendersThePage) {
    EXPECT_EQ(page().title(), "Kivo");
    const auto rect = page().window_rect();
    EXPECT_EQ(rect["width"], 1060);
    EXPECT_EQ(rect["height"], 740);
    EXPECT_EQ(page().execute("return location.href;"), "kivo://localhost/index.html");
    EXPECT_EQ(text("#heading"), "Discover");
    EXPECT_EQ(text(".brand"), "KKivo");
    EXPECT_EQ(text(".caption"), "KIVO LAUNCHER");
    EXPECT_EQ(page().execute("return document.querySelector('.nav-button.active').dataset.view;"),
              "discover");
    // The style sheet and the built-in covers are served too.
    EXPECT_EQ(page().execute("return getComputedStyle(document.querySelector('.sidebar')).width;"),
              "174px");
    EXPECT_EQ(
        page().execute_async("const done = arguments[0]; const image = new Image();"
                             "image.onload = () => done([image.naturalWidth, image.naturalHeight]);"
                             "image.onerror = () => done('failed'); image.src = 'kestrel.png';"),
        json({576, 360}));
    keep_screenshot("window-start.png");

    // The X window itself carries the title, the size and the minimum size.
    const auto hints =
        run_shell("xprop -name Kivo WM_NORMAL_HINTS _NET_WM_ICON | head -c 2000").first;
    EXPECT_NE(hints.find("minimum size: 740 by 520"), std::string::npos) << hints;
    EXPECT_NE(hints.find("Icon ("), std::string::npos) << hints;
}

// A script that records the policy violations `attempt` (script text) causes in the page. The
// attempt is part of the script itself: the page's policy forbids turning text into code.
std::string violations_of(const std::string& attempt) {
    return R"js(
        const done = arguments[0];
        const seen = [];
        document.addEventListener('securitypolicyviolation',
            e => seen.push({directive: e.effectiveDirective, policy: e.originalPolicy}));
    )js" + attempt +
           R"js(
        setTimeout(() => done({seen, ran: window.__ran === true}), 400);
    )js";
}

TEST_F(Window, ThePolicyComesWithThePageAndIsEnforced) {
    // Something on loopback that a page with a lax policy would happily load.
    httplib::Server server;
    std::atomic<int> requests = 0;
    server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("window.__ran = true;", "text/javascript");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    const std::string foreign = "http://127.0.0.1:" + std::to_string(port) + "/x.js";
    struct Case {
        const char* name;
        std::string attempt;
        const char* directive;
    };
    const Case cases[] = {
        {"inline script",
         "const s = document.createElement('script'); s.textContent = 'window.__ran = true';"
         "document.body.append(s);",
         "script-src-elem"},
        {"script of another origin",
         "const s = document.createElement('script'); s.src = '" + foreign +
             "'; document.body.append(s);",
         "script-src-elem"},
        {"frame",
         "const f = document.createElement('iframe'); f.src = 'https://example.com/';"
         "document.body.append(f);",
         "frame-src"},
        {"object",
         "const o = document.createElement('object'); o.data = '" + foreign +
             "'; document.body.append(o);",
         "object-src"},
        {"base URL",
         "const b = document.createElement('base'); b.href = 'https://example.com/';"
         "document.head.append(b);",
         "base-uri"},
    };
    const std::string policy =
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' https: data:; "
        "connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'";
    for (const auto& [name, attempt, directive] : cases) {
        const auto result = page().execute_async(violations_of(attempt));
        ASSERT_FALSE(result["seen"].empty()) << name << ": nothing was blocked";
        EXPECT_EQ(result["seen"][0]["directive"], directive) << name;
        EXPECT_EQ(result["seen"][0]["policy"], policy) << name;
        EXPECT_FALSE(result["ran"].get<bool>()) << name;
    }
    EXPECT_EQ(requests, 0) << "a blocked load still reached the network";
    // eval is refused as well; the page needs none of it.
    EXPECT_EQ(page().execute("try { eval('1'); return 'ran'; } catch (e) { return e.name; }"),
              "EvalError");
    server.stop();
    serving.join();
}

TEST_F(Window, TheBridgeCarriesDispatchAndNothingElse) {
    // A rejection carries the failure's text as its message and its kind beside it.
    const char* invoke = R"js(
        const [command, args, done] = arguments;
        window.kivo.invoke(command, args).then(
            v => done({ok: v}), e => done({error: e.message, kind: e.kind}));
    )js";
    EXPECT_EQ(page().execute_async(invoke, {"dispatch", {{"action", {{"op", "host"}}}}}),
              json({{"ok", machine_key()}}));
    EXPECT_EQ(page().execute_async(invoke, {"plugin:window|close", json::object()}),
              json({{"error", "Command not allowed: plugin:window|close"}, {"kind", "refused"}}));
    const auto bad = page().execute_async(invoke, {"dispatch", {{"action", {{"op", "fly"}}}}});
    EXPECT_TRUE(bad["error"].get<std::string>().starts_with(
        "invalid argument \"action\" for command \"dispatch\""))
        << bad;
    EXPECT_EQ(bad["kind"], "invalid_input");
    // The arguments reach the dispatcher parsed, refused as their text would be.
    EXPECT_EQ(page().execute_async(invoke, {"dispatch", json::object()}),
              json({{"error", "command \"dispatch\" missing required key \"action\""},
                    {"kind", "invalid_input"}}));
    const char* too_deep = R"js(
        const [done] = arguments;
        let deep = [];
        for (let level = 0; level < 600; ++level)
            deep = [deep];
        window.kivo.invoke('dispatch', {action: deep}).then(
            v => done({ok: v}), e => done({error: e.message, kind: e.kind}));
    )js";
    EXPECT_EQ(page().execute_async(too_deep, json::array()),
              json({{"error", "invalid arguments for command \"dispatch\": parse error at line "
                              "1, column 522: more than 512 nested arrays and objects"},
                    {"kind", "invalid_input"}}));
}

// A page on loopback that tells whether it was shown and what it could reach.
class ForeignPage {
  public:
    ForeignPage() {
        server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++requests;
            res.set_content("<!doctype html><title>Foreign</title><p>foreign</p>", "text/html");
        });
        url = "http://127.0.0.1:" + std::to_string(server_.bind_to_any_port("127.0.0.1")) +
              "/foreign.html";
        serving_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~ForeignPage() {
        server_.stop();
        serving_.join();
    }

    std::string url;
    std::atomic<int> requests = 0;

  private:
    httplib::Server server_;
    std::thread serving_;
};

// Has the page itself follow a link to `url`, then waits for a round trip through the bridge:
// the host decides on a navigation before it reads a later message of the same page, so once
// the answer is back the navigation has been allowed (and is under way) or refused. Returns
// what the driver then reports as the window's URL, which names a load in progress.
std::string follow_link(Session& page, const std::string& url) {
    page.execute_async(R"js(
        const [to, done] = arguments;
        const a = document.createElement('a');
        a.href = to;
        document.body.append(a);
        a.click();
        window.kivo.invoke('dispatch', {action: {op: 'host'}}).then(() => done(), () => done());
    )js",
                       {url});
    return page.url();
}

TEST_F(Window, TheLauncherWindowRefusesEveryPageOutsideItsOwnOrigin) {
    ForeignPage foreign;
    page().execute("window.__stayed = true;");
    for (const std::string& away : {foreign.url, std::string("about:blank"),
                                    std::string("data:text/html,<title>Data</title>"),
                                    std::string("kivo://other/index.html")}) {
        EXPECT_EQ(follow_link(page(), away), "kivo://localhost/index.html") << away;
        EXPECT_TRUE(page().execute("return window.__stayed === true;").get<bool>()) << away;
    }
    EXPECT_EQ(foreign.requests, 0);
}

TEST_F(Window, AFileDroppedOnTheLauncherWindowIsNotOpened) {
    kivo::test::TempDir dir;
    std::ofstream(dir / "dropped.html") << "<!doctype html><title>Dropped</title>";
    page().execute("window.__stayed = true;");
    // A file dropped on a web view is opened by the view itself, as a load of its file URL
    // that no page started. Such a load is refused: it never finishes, so the driver gives up
    // waiting for it, and the launcher's page is still the one shown.
    page().set_page_load_timeout(std::chrono::seconds(3));
    EXPECT_THROW(page().navigate("file://" + (dir / "dropped.html").string()), WebDriverError);
    EXPECT_EQ(page().url(), "kivo://localhost/index.html");
    EXPECT_TRUE(page().execute("return window.__stayed === true;").get<bool>());
}

TEST_F(Window, OnlyTheLauncherDocumentGetsTheBridge) {
    // The launcher page has the bridge, and the bridge works...
    EXPECT_EQ(page().execute_async(R"js(
        const done = arguments[0];
        window.kivo.invoke('dispatch', {action: {op: 'host'}}).then(done, e => done(e.message));
    )js"),
              machine_key());
    // ...but the host's message handler itself is out of the page's reach: a document could
    // only call the host through the bridge, and only the launcher's documents get one.
    EXPECT_EQ(page().execute("return typeof window.webkit?.messageHandlers?.kivo;"), "undefined");

    // Whatever a foreign load leaves in the window, no document outside the launcher's origin
    // sees a bridge or a handler.
    ForeignPage foreign;
    const auto shown = follow_link(page(), foreign.url);
    // A load under way is waited for, so that its document is the one asked below.
    if (shown != "kivo://localhost/index.html")
        page().wait_for("location.href === " + json(shown).dump());
    const auto seen = page().execute("return [location.origin, typeof window.kivo, typeof "
                                     "window.webkit?.messageHandlers?.kivo];");
    if (seen[0] != "kivo://localhost")
        EXPECT_EQ(seen, json({seen[0], "undefined", "undefined"}));
    else
        EXPECT_EQ(foreign.requests, 0);
}

TEST_F(Window, DiscoverFailureOffersTryAgainAndTheOfflineLibrary) {
    EXPECT_FALSE(text("#content .failure p").empty());
    EXPECT_EQ(buttons(), (std::vector<std::string>{"Try again", "Open offline library"}));
    page().click_button("Try again", "#content");
    page().wait_for("document.querySelector('#content .failure p')");
    EXPECT_EQ(text("#heading"), "Discover");

    // The library is local, so it opens while the registry is unreachable.
    page().click_button("Open offline library", "#content");
    page().wait_for("document.querySelector('#heading').textContent === 'Library' && "
                    "document.querySelector('#content .empty')");
    EXPECT_EQ(text("#content .empty"), "Games you install or save from Discover appear here.");
    EXPECT_EQ(page().execute("return document.querySelector('.nav-button.active').dataset.view;"),
              "library");
}

TEST_F(Window, NavigationOpensEachViewWithItsHeading) {
    for (const auto& [button, heading] :
         {std::pair{"Library", "Library"}, std::pair{"Developer", "Developer"},
          std::pair{"Discover", "Discover"}}) {
        page().click_button(button, ".sidebar");
        page().wait_for("document.querySelector('#heading').textContent === " +
                        json(heading).dump() + " && !document.querySelector('#content .loading')");
        EXPECT_EQ(page().execute("return [...document.querySelectorAll('.nav-button.active')]"
                                 ".map(b => b.textContent);"),
                  json({button}));
    }
    // "Refresh" reopens the view that is open.
    page().click_button("Developer", ".sidebar");
    page().wait_for("document.querySelector('#content .tabs')");
    page().click_button("Refresh", ".header");
    page().wait_for("document.querySelector('#content .tabs')");
    EXPECT_EQ(text("#heading"), "Developer");
}

TEST_F(Window, UploadProgressShowsAsANotice) {
    // The host delivers events through the bridge's listeners; stand in for publishing here.
    page().execute("window.kivo.__emit('upload', 5767168);");
    page().wait_for("!document.querySelector('#notice').hidden");
    EXPECT_EQ(text("#notice"), "Uploaded 5.50 MiB");
    EXPECT_EQ(page().execute("return document.querySelector('#notice').getAttribute('role');"),
              "status");
}

TEST_F(Window, InstallProgressFollowsOnlyItsOwnInstallAndGivesWayToTheOutcome) {
    // A game's status area on its own, fed by events as the host delivers them, while an
    // install that the test finishes runs. Each state is recorded in the page as it happens.
    const auto states = page().execute_async(R"js(
        const done = arguments[0];
        import(new URL('progress.js', location.href)).then(async ({GameStatus}) => {
            const status = new GameStatus();
            document.body.append(status.node);
            const states = [];
            const record = () => {
                const bar = status.node.querySelector('progress');
                const text = s => status.node.querySelector(s)?.textContent ?? null;
                states.push([status.node.hidden, text('.progress-phase'), text('.progress-figures'),
                             bar ? (bar.hasAttribute('value') ? [bar.value, bar.max] : 'indeterminate') : null,
                             text('.status-failure')]);
            };
            const emit = (project, version, phase, done, total, rate, left) => {
                window.kivo.__emit('install-progress', {bytes_per_second: rate, done, phase, project,
                                                       seconds_left: left, total, version});
                record();
            };
            record();
            let finish;
            const running = status.track('copperleaf/drift-lane', 'stable',
                                         () => new Promise(resolve => { finish = resolve; }));
            record();
            emit('fernhill/kestrel', '1.0.0', 'download', 10, 100, 1, 5);
            emit('copperleaf/drift-lane', '1.1.0', 'download', 1572864, 12582912, 3355443, 3.2);
            // The first report fixes the release: another version of the game is not this install.
            emit('copperleaf/drift-lane', '1.0.0', 'download', 99, 100, 1, 1);
            emit('copperleaf/drift-lane', '1.1.0', 'verify', 12582912, 12582912, 734003200, null);
            emit('copperleaf/drift-lane', '1.1.0', 'unpack', 0, 40265318, 0, 150);
            emit('copperleaf/drift-lane', '1.1.0', 'check', 40265318, 40265318, 94371840, 7200);
            finish({version: '1.1.0'});
            await running;
            record();
            // A failure takes the progress's place; an exact version is matched from the start.
            await status.track('copperleaf/drift-lane', '1.0.0', async () => {
                emit('copperleaf/drift-lane', '1.1.0', 'download', 5, 10, 1, 1);
                throw 'Not enough disk space: needs 412.0 MiB, 96.3 MiB free';
            }).catch(() => record());
            done(states);
        }, e => done(String(e)));
    )js");
    EXPECT_EQ(states, json::parse(R"([
        [true, null, null, null, null],
        [false, "Starting…", "", "indeterminate", null],
        [false, "Starting…", "", "indeterminate", null],
        [false, "Downloading", "1.5 MiB of 12.0 MiB · 3.2 MiB/s · about 4 s left", [1572864, 12582912], null],
        [false, "Downloading", "1.5 MiB of 12.0 MiB · 3.2 MiB/s · about 4 s left", [1572864, 12582912], null],
        [false, "Verifying", "12.0 MiB of 12.0 MiB · 700.0 MiB/s", [12582912, 12582912], null],
        [false, "Unpacking", "0 B of 38.4 MiB · 0 B/s · about 3 min left", [0, 40265318], null],
        [false, "Checking", "38.4 MiB of 38.4 MiB · 90.0 MiB/s · about 2 h left", [40265318, 40265318], null],
        [true, null, null, null, null],
        [false, "Starting…", "", "indeterminate", null],
        [false, null, null, null, "Not enough disk space: needs 412.0 MiB, 96.3 MiB free"]])"));

    // How an install in progress looks.
    page().execute_async(R"js(
        const done = arguments[0];
        import(new URL('progress.js', location.href)).then(({GameStatus}) => {
            const status = new GameStatus();
            document.querySelector('#content').append(status.node);
            status.track('copperleaf/drift-lane', '1.1.0', () => new Promise(() => {}));
            window.kivo.__emit('install-progress', {bytes_per_second: 3355443, done: 5033165,
                phase: 'download', project: 'copperleaf/drift-lane', seconds_left: 12.5,
                total: 12582912, version: '1.1.0'});
            done();
        });
    )js");
    keep_screenshot("install-progress.png");
}

TEST_F(Window, ANoticeStaysSevenAndAHalfSecondsAfterItsLatestText) {
    // Each change of the notice is stamped in the page itself, where the timers run.
    page().execute(R"js(
        const notice = document.querySelector('#notice');
        window.__stamps = [];
        new MutationObserver(() =>
            window.__stamps.push([performance.now(), notice.hidden, notice.textContent]))
            .observe(notice, {attributes: true, childList: true, characterData: true, subtree: true});
        window.kivo.__emit('upload', 1048576);
    )js");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Stamped in the same task as the new text: an observer's stamp comes after the task
    // ends, later than the timer was armed.
    page().execute("window.__sent = performance.now(); window.kivo.__emit('upload', 3145728);");
    page().wait_for("document.querySelector('#notice').hidden", std::chrono::seconds(12));

    // Shown, replaced, hidden: the first notice's hide was cancelled by the second.
    const auto stamps = page().execute("return window.__stamps;");
    ASSERT_EQ(stamps.size(), 3u) << stamps;
    EXPECT_EQ(stamps[0][1], false);
    EXPECT_EQ(stamps[0][2], "Uploaded 1.00 MiB");
    EXPECT_EQ(stamps[1][1], false);
    EXPECT_EQ(stamps[1][2], "Uploaded 3.00 MiB");
    EXPECT_EQ(stamps[2][1], true);
    const double shown =
        stamps[2][0].get<double>() - page().execute("return window.__sent;").get<double>();
    // Timers fire late on a busy machine, never early.
    EXPECT_GE(shown, 7490) << stamps;
    EXPECT_LT(shown, 11000) << stamps;
    EXPECT_EQ(page().execute("return getComputedStyle(document.querySelector('#notice')).display;"),
              "none");
}

// Helpers for the views drawn from the registry.
const char* const card_titles = "return [...document.querySelectorAll('#content .grid .card h3')]"
                                ".map(h => h.textContent);";

TEST_F(Store, DiscoverFeaturesKestrelAndListsTheCatalogue) {
    page().wait_for("document.querySelector('#content .hero')");
    EXPECT_EQ(text("#content .hero h2"), "Kestrel");
    EXPECT_EQ(page().execute(card_titles), json({"Drift Lane", "Kestrel"}));
    EXPECT_EQ(page().execute("return [...document.querySelectorAll('#content .card .small')]"
                             ".map(p => p.textContent);"),
              json({"copperleaf/drift-lane · 1.0.0", "fernhill/kestrel · 1.0.0"}));
    // Without covers of their own the samples show the built-in ones.
    page().wait_for("[...document.querySelectorAll('#content img')].every(i => i.complete)");
    EXPECT_EQ(page().execute("return [...document.querySelectorAll('#content img')]"
                             ".map(i => [i.getAttribute('src'), i.naturalWidth]);"),
              json::parse(R"([["kestrel.png",576],["drift.png",576],["kestrel.png",576]])"));
    keep_screenshot("discover.png");
}

TEST_F(Store, SearchFiltersByTitleOrReferenceInAnyCase) {
    page().wait_for("document.querySelector('#content input[type=search]')");
    const char* search = "const field = document.querySelector('#content input[type=search]');"
                         "field.value = arguments[0];"
                         "field.dispatchEvent(new Event('input'));";
    const std::pair<const char*, json> cases[] = {
        {"KEST", {"Kestrel"}},           {"copperleaf/", {"Drift Lane"}},
        {"lane", {"Drift Lane"}},        {"nothing like it", json::array()},
        {"", {"Drift Lane", "Kestrel"}},
    };
    for (const auto& [query, titles] : cases) {
        page().execute(search, {query});
        EXPECT_EQ(page().execute(card_titles), titles) << query;
    }
    EXPECT_EQ(page().execute("return document.querySelector('#content input[type=search]')"
                             ".getAttribute('aria-label');"),
              "Search games");
}

TEST_F(Store, DetailsOfAWebGameOfferPlayOnWebAndSaveToLibrary) {
    page().click_button("Open game", "#content .hero");
    page().wait_for("document.querySelector('#content .picker')");
    EXPECT_EQ(text("#heading"), "Discover");
    EXPECT_EQ(text("#content .hero .small"), "fernhill/kestrel");
    EXPECT_EQ(page().execute("return [...document.querySelectorAll('#content .picker option')]"
                             ".map(o => [o.value, o.textContent]);"),
              json::parse(R"([["1.1.0","1.1.0"],["1.0.0","1.0.0 · stable"]])"));
    EXPECT_EQ(buttons(),
              (std::vector<std::string>{"Back to Discover", "Play on Web", "Save to Library"}));
    EXPECT_EQ(page().execute("return document.querySelector('#content .actions button')"
                             ".className;"),
              "primary");
    EXPECT_EQ(text("#content .controls"),
              "Arrow keys or W/A/S/D to fly, Space to dive, R to restart");
    keep_screenshot("details.png");

    page().click_button("Back to Discover", "#content");
    page().wait_for("document.querySelector('#content .grid')");
}

TEST_F(Store, DetailsOfANativeGameOfferInstallForThisMachineAndEveryRelease) {
    page().wait_for("document.querySelector('#content .grid')");
    page().click_button("View game", "#content .card:first-child");
    page().wait_for("document.querySelector('#content .picker')");
    EXPECT_EQ(page().execute("return [...document.querySelectorAll('#content .picker option')]"
                             ".map(o => o.textContent);"),
              json({"1.1.0", "1.0.0 · stable"}));
    EXPECT_EQ(buttons(), (std::vector<std::string>{"Back to Discover", "Install & Play"}));

    // The picker opens the chosen release.
    page().execute("const picker = document.querySelector('#content .picker');"
                   "picker.value = '1.1.0'; picker.dispatchEvent(new Event('change'));");
    page().wait_for("document.querySelector('#content .picker')?.value === '1.1.0'");

    // Installing verifies, unpacks and starts the chosen release, then shows the library.
    page().click_button("Install & Play", "#content");
    page().wait_for("document.querySelector('#notice').textContent === 'Game opened' && "
                    "document.querySelector('#heading').textContent === 'Library' && "
                    "document.querySelector('#content .grid')");
    EXPECT_NE(text("#content .grid").find("1.1.0"), std::string::npos) << text("#content .grid");
}

TEST_F(Store, ALaterViewWinsOverDetailsStillOnTheirWay) {
    page().wait_for("document.querySelector('#content .hero button')");
    // Counts the host's answers as they reach the page; each is handed to the page's own code
    // before this count sees it.
    page().execute("window.__answers = 0;"
                   "document.addEventListener('kivo-bridge:reply', () => window.__answers++);");
    // Both clicks happen before any answer can arrive.
    page().execute("document.querySelector('#content .hero button').click();"
                   "document.querySelector('.nav-button[data-view=developer]').click();");
    // The details' two answers and the Developer view's one: once all three are in, the page
    // has drawn whatever it was going to draw.
    page().wait_for("window.__answers >= 3");
    EXPECT_EQ(text("#heading"), "Developer");
    EXPECT_TRUE(
        page().execute("return document.querySelector('#content .tabs') !== null;").get<bool>());
    EXPECT_TRUE(
        page().execute("return document.querySelector('#content .picker') === null;").get<bool>());
}

TEST_F(Store, PlayOnWebOpensAGameWindowThatCannotReachTheLauncher) {
    const auto main = open_featured_game_window();

    EXPECT_EQ(page().execute("return location.href;"),
              Desktop::registry_url + "/games/fernhill/kestrel/1.0.0/");
    EXPECT_EQ(page().title(), "Kestrel");
    const auto rect = page().window_rect();
    EXPECT_EQ(rect["width"], 980);
    EXPECT_EQ(rect["height"], 740);
    // No bridge, no message handler, and the launcher's own files stay out of reach.
    EXPECT_EQ(page().execute("return [typeof window.kivo, typeof window.webkit];"),
              json({"undefined", "undefined"}));
    EXPECT_EQ(page().execute_async("const done = arguments[0];"
                                   "fetch('kivo://localhost/index.html')"
                                   ".then(() => done('read'), () => done('refused'));"),
              "refused");
    // Navigation stays on the web: a refused load never finishes, so the driver gives up
    // waiting for it, and the game is still the page shown.
    page().set_page_load_timeout(std::chrono::seconds(3));
    for (const char* away : {"file:///etc/passwd", "kivo://localhost/index.html"}) {
        EXPECT_THROW(page().navigate(away), WebDriverError) << away;
        const auto game = Desktop::registry_url + "/games/fernhill/kestrel/1.0.0/";
        EXPECT_EQ(page().url(), game) << away;
        EXPECT_EQ(page().execute("return location.href;"), game) << away;
    }
    // Navigate after the script has answered, or the driver loses its reply to the unload.
    page().execute("setTimeout(() => { location.href = 'about:blank'; }, 0);");
    page().wait_for("location.href === 'about:blank'");
    page().switch_to(main);
}

// A web game that tries every way a page has to make WebKit write a file.
const char* const hostile_game = R"html(<!doctype html>
<title>Hostile</title>
<button id="tap" onclick="this.dataset.taps = (+(this.dataset.taps ?? 0) + 1)">Tap</button>
<a id="attachment" href="/attachment">attachment</a>
<a id="fresh" href="/fresh">a file of a new name</a>
<a id="unshowable" href="/unshowable.bin">unshowable</a>
<a id="link" download="planted-link.txt" href="/link.txt">link</a>
<a id="blob" download="planted-blob.txt">blob</a>
<a id="data" download="planted-data.txt" href="data:text/plain,hostile">data</a>
<script>
document.querySelector('#blob').href = URL.createObjectURL(new Blob(['hostile']));
</script>
)html";

// Every regular file and folder under `root` with its bytes, apart from the subtrees in
// `skip` (relative to `root`).
std::map<std::string, std::string> tree_of(const std::filesystem::path& root,
                                           const std::vector<std::string>& skip) {
    std::map<std::string, std::string> tree;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const auto relative = it->path().lexically_relative(root).string();
        if (std::ranges::any_of(skip, [&](const std::string& s) {
                return relative == s || relative.starts_with(s + "/");
            })) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink())
            tree[relative] = "symlink to " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[relative + "/"] = "";
        else if (it->is_regular_file())
            tree[relative] = (std::stringstream() << std::ifstream(it->path()).rdbuf()).str();
        else
            tree[relative] = "special file";
    }
    return tree;
}

// The launcher against the seeded registry, with a Downloads folder named in the home's
// user-dirs.dirs as a desktop session has it, or none named: WebKit then saves in the home.
class Downloads : public Store, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        const std::filesystem::path home = std::getenv("HOME");
        std::filesystem::create_directories(home / "Downloads");
        if (GetParam()) {
            std::filesystem::create_directories(home / ".config");
            std::ofstream(home / ".config" / "user-dirs.dirs")
                << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        }
        Store::SetUp();
    }
    void TearDown() override {
        Store::TearDown();
        const std::filesystem::path home = std::getenv("HOME");
        std::filesystem::remove(home / ".config" / "user-dirs.dirs");
        std::filesystem::remove_all(home / "Downloads");
    }
};

INSTANTIATE_TEST_SUITE_P(Folders, Downloads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& named) {
                             return named.param ? "DownloadsFolderNamed" : "NoDownloadsFolderNamed";
                         });

TEST_P(Downloads, NoWindowWritesTheDiskWhateverThePageTries) {
    std::atomic<int> served = 0;
    LoopbackServer game;
    game.server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(hostile_game, "text/html");
    });
    // Counts the answers the page cannot help but ask for: the refusals come after them.
    const auto file = [&served](const char* type, const char* disposition, bool counted = true) {
        return [&served, type, disposition, counted](const httplib::Request&,
                                                     httplib::Response& response) {
            if (disposition != nullptr)
                response.set_header("Content-Disposition", disposition);
            response.set_content(std::string(64 << 10, 'x'), type);
            served += counted ? 1 : 0;
        };
    };
    game.server.Get("/attachment", file("text/plain", "attachment; filename=\"planted.txt\""));
    game.server.Get("/fresh", file("text/plain", "attachment; filename=\"fresh.txt\""));
    game.server.Get("/frame", file("text/html", "attachment; filename=\"planted-frame.txt\""));
    game.server.Get("/unshowable.bin", file("application/octet-stream", nullptr));
    game.server.Get("/link.txt", file("text/plain", nullptr, false));
    game.start();

    // A file of each name the page suggests, in the Downloads folder and in the home folder.
    const std::filesystem::path home = std::getenv("HOME");
    for (const auto& folder : {home / "Downloads", home})
        for (const char* name :
             {"planted.txt", "planted-frame.txt", "unshowable.bin", "planted-link.txt",
              "planted-blob.txt", "planted-data.txt", "planted-main.txt", "index.html"})
            std::ofstream(folder / name) << "the player's own " << name;

    const auto main = open_featured_game_window();
    // The game window goes to the hostile page, as any page it shows may send it there.
    page().navigate(game.base() + "/");
    page().wait_for("document.querySelector('#tap') && document.readyState === 'complete'");

    // What may change meanwhile: the registry's and the launcher's data, the records of
    // WebKit's sandbox and the media framework's plug-in cache, made whatever the page.
    const std::vector<std::string> skip = {"registry", "data/example.kivo.launcher",
                                           "cache/.flatpak", "cache/gstreamer-1.0"};
    const auto before = tree_of(home, skip);

    // One at a time: a later navigation would cancel an earlier one still on its way.
    int expected = 0;
    const auto wait_served = [&] {
        for (int i = 0; i < 200 && served < expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(served, expected);
        // A download that is let through starts writing at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    };
    for (const char* link : {"attachment", "fresh", "unshowable", "link", "blob", "data"}) {
        page().execute("setTimeout(() => document.getElementById(arguments[0]).click(), 0);",
                       {link});
        expected += std::string_view(link) == "attachment" || std::string_view(link) == "fresh" ||
                    std::string_view(link) == "unshowable";
        wait_served();
    }
    page().execute("const frame = document.createElement('iframe');"
                   "frame.src = '/frame'; document.body.append(frame);");
    ++expected;
    wait_served();
    // The launcher window refuses downloads of its own documents as well.
    page().switch_to(main);
    page().execute("const a = document.createElement('a'); a.download = 'planted-main.txt';"
                   "a.href = 'kivo://localhost/index.html'; document.body.append(a);"
                   "setTimeout(() => { a.click(); a.remove(); }, 0);");

    wait_served();
    const auto after = tree_of(home, skip);
    for (const auto& [path, content] : after)
        if (!before.contains(path) || before.at(path) != content)
            ADD_FAILURE() << (before.contains(path) ? "changed: " : "created: ") << path;
    for (const auto& [path, content] : before)
        if (!after.contains(path))
            ADD_FAILURE() << "deleted: " << path;

    // Both windows are still there and answer; the game still shows its page.
    EXPECT_EQ(page().window_handles().size(), 2u);
    EXPECT_EQ(page().execute("return location.href;"), "kivo://localhost/index.html");
    for (const auto& handle : page().window_handles())
        if (handle != main)
            page().switch_to(handle);
    EXPECT_EQ(page().execute("return location.href;"), game.base() + "/");
    page().execute("document.querySelector('#tap').click();");
    EXPECT_EQ(page().execute("return document.querySelector('#tap').dataset.taps;"), "1");
    page().close_window();
    page().switch_to(main);
}

TEST(PlainGameWindow, PrintingOpensNoDialogAndThePageGoesOn) {
    // GTK's print dialog would offer "Print to File". WebKit ignores window.print() in a view
    // that WebDriver controls, so the game window here is the module's own, with no driver.
    std::atomic<bool> went_on = false;
    LoopbackServer game;
    game.server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<!doctype html><title>Printer</title><script>"
                             "addEventListener('load', () => setTimeout(() => {"
                             " window.print(); fetch('/went-on'); }, 200));</script>",
                             "text/html");
    });
    game.server.Get("/went-on",
                    [&went_on](const httplib::Request&, httplib::Response&) { went_on = true; });
    game.start();
    Child host({KIVO_WINDOW_MODULE_HOST, KIVO_WINDOW_MODULE_FILE, game.base() + "/"});
    for (int i = 0; i < 300 && !went_on; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(went_on) << "window.print() did not return";
    EXPECT_EQ(output_of("xdotool search --onlyvisible --name '^Print$' 2>/dev/null").first, "");
    EXPECT_FALSE(x_window("Game").empty());
}

TEST_F(Store, AnInstalledGameFollowsItsPinItsChannelAndANewerStableRelease) {
    headless(install_drift_lane);
    click_then_library("Library", ".sidebar");
    EXPECT_EQ(cards(), json::parse(R"([["Drift Lane", "Installed · 1.0.0",
        ["Play", "Check stable for updates", "Switch to beta", "Pin 1.0.0", "Uninstall"]]])"));
    EXPECT_EQ(page().execute("return document.querySelector('#content .card button').className;"),
              "primary");

    // A pinned game offers neither updates nor a switch.
    click_then_library("Pin 1.0.0", "#content .card");
    EXPECT_EQ(
        cards(),
        json::parse(R"([["Drift Lane", "Installed · 1.0.0", ["Play", "Unpin", "Uninstall"]]])"));
    click_then_library("Unpin", "#content .card");
    EXPECT_EQ(cards()[0][2].size(), 5u) << cards();

    // While the switch installs, its button waits and the notice says what happens.
    count_draws();
    EXPECT_EQ(page().execute(R"js(
        const button = [...document.querySelectorAll('#content .card button')]
            .find(b => b.textContent === 'Switch to beta');
        button.click();
        return [button.disabled, getComputedStyle(button).cursor,
                document.querySelector('#notice').textContent];
    )js"),
              json::parse(R"([true, "wait", "Downloading and verifying Drift Lane…"])"));
    wait_for_library();
    EXPECT_EQ(text("#notice"), "Installed");
    // The catalogue's stable 1.0.0 is no update for a game on beta; the version left behind
    // shows as installed but can only be played or removed.
    EXPECT_EQ(cards(), json::parse(R"([
        ["Drift Lane", "Installed · 1.1.0",
         ["Play", "Check beta for updates", "Switch to stable", "Pin 1.1.0", "Uninstall"]],
        ["Drift Lane", "Installed · 1.0.0", ["Play", "Uninstall"]]])"));

    // Removing the older version removes exactly that version.
    json reclaimable;
    for (const auto& entry : headless_answer(R"({"op":"library"})"))
        if (entry["version"] == "1.0.0")
            reclaimable = entry["reclaimable_bytes"];
    ASSERT_TRUE(reclaimable.is_number());
    EXPECT_EQ(confirmation("Uninstall", "#content .card:nth-child(2)"),
              json({"Remove Drift Lane 1.0.0?",
                    "Reclaim " + size_text(reclaimable) + " of installed files.", "Remove"}));
    click_then_library("Remove", "#dialog");
    EXPECT_EQ(cards(), json::parse(R"([["Drift Lane", "Installed · 1.1.0",
        ["Play", "Check beta for updates", "Switch to stable", "Pin 1.1.0", "Uninstall"]]])"));

    click_then_library("Switch to stable", "#content .card");
    EXPECT_EQ(cards(), json::parse(R"([
        ["Drift Lane", "Installed · 1.0.0",
         ["Play", "Check stable for updates", "Switch to beta", "Pin 1.0.0", "Uninstall"]],
        ["Drift Lane", "Installed · 1.1.0", ["Play", "Uninstall"]]])"));

    // The publisher makes 1.1.0 stable: the catalogue offers it as the update.
    const auto restore = drift_lane_stable_for_now("1.1.0");
    click_then_library("Refresh", ".header");
    // Reloading the Library checks the channel again, so the card announces the update too.
    EXPECT_EQ(cards()[0], json::parse(R"(["Drift Lane", "Installed · 1.0.0",
        ["Play", "Update", "Check stable for updates", "Switch to beta", "Update to 1.1.0",
         "Pin 1.0.0", "Uninstall"]])"));
    click_then_library("Update to 1.1.0", "#content .card");
    EXPECT_EQ(text("#notice"), "Installed");
    EXPECT_EQ(cards(), json::parse(R"([
        ["Drift Lane", "Installed · 1.1.0",
         ["Play", "Check stable for updates", "Switch to beta", "Pin 1.1.0", "Uninstall"]],
        ["Drift Lane", "Installed · 1.0.0", ["Play", "Uninstall"]]])"));
}

TEST_F(Store, PlayStartsTheInstalledGameAndReportsADamagedOne) {
    headless(install_drift_lane);
    click_then_library("Library", ".sidebar");
    const auto installed = cards();
    press("Play", "#content .card");
    EXPECT_TRUE(page().execute("return document.querySelector('#notice').hidden;").get<bool>());

    // The tree is checked before every start; the failure shows, with the offer to repair
    // beside it in the card, and the view stays.
    const auto entry = headless_answer(R"({"op":"library"})").at(0);
    const std::filesystem::path app = entry.at("path").get<std::string>();
    std::ofstream(app / "track.txt", std::ios::app) << "a shortcut\n";
    press("Play", "#content .card");
    const std::string damaged =
        "Invalid or damaged installation of copperleaf/drift-lane 1.0.0: repair it from the "
        "Library, or run kivo-launcher action "
        "'{\"op\":\"repair\",\"project\":\"copperleaf/drift-lane\",\"version\":\"1.0.0\"}'";
    EXPECT_EQ(text("#notice"), damaged);
    // The page offers the repair for the failure's kind, not for its words.
    EXPECT_EQ(page().execute_async(R"js(
        const [project, done] = arguments;
        window.kivo.invoke('dispatch', {action: {op: 'play_local', project}})
            .then(() => done(null), e => done(e.kind));
    )js",
                                   {entry.at("project")}),
              "damaged_install");
    auto offered = installed;
    offered[0][2].push_back("Repair");
    EXPECT_EQ(cards(), offered);
    EXPECT_EQ(text("#content .card .status-failure"), damaged);

    // Installing the channel again repairs it.
    click_then_library("Check stable for updates", "#content .card");
    EXPECT_EQ(text("#notice"), "Installed");
    press("Play", "#content .card");
    EXPECT_EQ(text("#notice"), "Installed");

    // An installation gone altogether fails the listing: the view offers to try again.
    for (const auto& library : std::filesystem::directory_iterator(kept_root() / "libraries"))
        std::filesystem::remove_all(library.path() / "installs" /
                                    entry.at("digest").get<std::string>());
    page().click_button("Refresh", ".header");
    page().wait_for("document.querySelector('#content .failure p')");
    EXPECT_NE(text("#content .failure p").find("No such file or directory"), std::string::npos)
        << text("#content .failure p");
    EXPECT_EQ(buttons(), std::vector<std::string>{"Try again"});
}

TEST_F(Store, PlayingDriftLaneOpensItsWindowAndTheCardFollowsTheGameToItsEnd) {
    headless(install_drift_lane);
    click_then_library("Library", ".sidebar");
    press("Play", "#content .card");
    // The card says the game runs while its window is open...
    EXPECT_EQ(text("#content .card .status-running"), "Drift Lane is running");
    const auto id = x_window("Drift Lane 1.0.0");
    ASSERT_FALSE(id.empty()) << "the game's window never appeared";
    EXPECT_EQ(text("#content .card .status-running"), "Drift Lane is running");
    // It opened that window from inside its sandbox: a mount namespace of its own, where its
    // tree is "/app".
    const auto [game, found] = run_shell("pgrep -xf /app/drift-lane");
    ASSERT_EQ(found, 0) << "no confined Drift Lane is running";
    const auto pid = game.substr(0, game.find('\n'));
    EXPECT_NE(std::filesystem::read_symlink("/proc/" + pid + "/ns/mnt"),
              std::filesystem::read_symlink("/proc/self/ns/mnt"));
    keep_screenshot("playing.png");
    // ... and lets go once the player has quit it.
    keys_in(id, "Escape");
    EXPECT_TRUE(x_window_gone("Drift Lane 1.0.0"));
    page().wait_for("document.querySelector('#content .card .status').hidden");
    const auto log = headless_answer(R"({"op":"game_log","project":"copperleaf/drift-lane"})");
    EXPECT_NE(log.at("text").get<std::string>().find("Window open: Drift Lane 1.0.0"),
              std::string::npos)
        << log;
}

// Checks what the page showed for each recorded event: the phase in words, the bar at the
// event's figures, and MiB, speed and time left (only with an estimate) as text; `done` never
// goes back within a phase and each phase ends at 100 %. Returns the phases shown, in order.
std::vector<std::string> phases_shown(const json& records) {
    const std::map<std::string, std::string> names{{"download", "Downloading"},
                                                   {"verify", "Verifying"},
                                                   {"unpack", "Unpacking"},
                                                   {"check", "Checking"}};
    const std::string size = R"((\d+ (B|KiB)|\d+\.\d (MiB|GiB)))";
    const std::regex figures(size + " of " + size + " · " + size +
                             R"(/s( · about \d+ (s|min|h) left)?)");
    std::vector<std::string> phases;
    json last;
    for (const auto& record : records) {
        const auto& event = record.at("event");
        const auto total = event.at("total").get<std::int64_t>();
        const auto done = event.at("done").get<std::int64_t>();
        EXPECT_EQ(record.at("phase"), names.at(event.at("phase").get<std::string>())) << record;
        EXPECT_LE(done, total) << record;
        if (total > 0) {
            EXPECT_EQ(record.at("bar"), json({done, total})) << record;
        }
        const auto text = record.at("figures").get<std::string>();
        EXPECT_TRUE(std::regex_match(text, figures)) << record;
        const auto& left = event.at("seconds_left");
        EXPECT_EQ(text.ends_with(" left"), left.is_number() && left.get<double>() > 0) << record;
        if (phases.empty() || phases.back() != record.at("phase")) {
            if (!last.is_null()) {
                EXPECT_EQ(last.at("done"), last.at("total")) << "a phase ended short: " << last;
            }
            phases.push_back(record.at("phase"));
        } else {
            EXPECT_GE(done, last.at("done").get<std::int64_t>()) << record;
        }
        last = event;
    }
    if (!last.is_null()) {
        EXPECT_EQ(last.at("done"), last.at("total")) << "the last phase ended short: " << last;
    }
    return phases;
}

TEST_F(Store, InstallShowsItsProgressThroughEveryPhaseAndRepairBringsADamagedGameBack) {
    const std::string damaged =
        "Invalid or damaged installation of copperleaf/drift-lane 1.0.0: repair it from the "
        "Library, or run kivo-launcher action "
        "'{\"op\":\"repair\",\"project\":\"copperleaf/drift-lane\",\"version\":\"1.0.0\"}'";
    page().wait_for("document.querySelector('#content .grid')");
    page().click_button("View game", "#content .card:first-child");
    page().wait_for("document.querySelector('#content .picker')");
    record_progress("#content .panel");
    count_draws();
    page().click_button("Install & Play", "#content");
    wait_for_library();
    EXPECT_EQ(text("#notice"), "Game opened");
    const std::vector<std::string> phases{"Downloading", "Verifying", "Unpacking", "Checking"};
    EXPECT_EQ(phases_shown(page().execute("return window.__progress;")), phases);

    // A file changed on disk: Play fails, and the card offers the repair beside the failure.
    const auto library = headless_answer(R"({"op":"library"})");
    const std::filesystem::path app = library.at(0).at("path").get<std::string>();
    std::ofstream(app / "track.txt", std::ios::app) << "a shortcut\n";
    press("Play", "#content .card");
    EXPECT_EQ(text("#notice"), damaged);
    EXPECT_EQ(text("#content .card .status-failure"), damaged);
    EXPECT_EQ(cards()[0][2].back(), "Repair") << cards();
    keep_screenshot("library-damaged.png");

    record_progress("#content .card");
    press("Repair", "#content .card");
    EXPECT_EQ(text("#notice"), "Repaired Drift Lane: 1 file replaced");
    // The files that differed, by their paths inside the installed tree.
    EXPECT_EQ(text("#content .card .status-repaired"), "Replaced: track.txt");
    const auto repairing = page().execute("return window.__progress;");
    EXPECT_EQ(phases_shown(repairing), phases);
    // From the archive the install cached: its download is complete from the first report.
    EXPECT_EQ(repairing.at(0).at("event").at("done"), repairing.at(0).at("event").at("total"));
    // The entry, its pin and its channel are as they were.
    EXPECT_EQ(headless_answer(R"({"op":"library"})"), library);
    keep_screenshot("library-repaired.png");

    // It plays again: the card says so until the game has ended well. (The game that
    // "Install & Play" started is quit first, so that one window has the title.)
    quit_games();
    press("Play", "#content .card");
    EXPECT_EQ(text("#notice"), "Repaired Drift Lane: 1 file replaced");
    EXPECT_EQ(text("#content .card .status-running"), "Drift Lane is running");
    const auto game = x_window("Drift Lane 1.0.0");
    ASSERT_FALSE(game.empty());
    keys_in(game, "Escape");
    page().wait_for("document.querySelector('#content .card .status').hidden");
}

TEST_F(Store, SettingsKeepADownloadLimitAndABadValueChangesNothing) {
    const auto open_settings = [this] {
        page().click_button("Settings", ".sidebar");
        page().wait_for("document.querySelector('#heading').textContent === 'Settings' && "
                        "document.querySelector('#download-limit')");
    };
    const auto save = [this](const std::string& typed) {
        page().execute("document.querySelector('#download-limit').value = arguments[0];", {typed});
        press("Save", "#content .settings");
        return text("#notice");
    };
    const auto field = [this] {
        return page()
            .execute("return document.querySelector('#download-limit').value;")
            .get<std::string>();
    };
    open_settings();
    EXPECT_EQ(field(), "");
    EXPECT_EQ(save("512"), "Settings saved");
    EXPECT_EQ(headless_answer(R"({"op":"settings"})"),
              json({{"auto_update", false}, {"download_limit", 512}}));
    for (const std::string bad : {"abc", "0", "1.5", "-3", "99999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(save(bad), "The download limit must be a whole number of KiB/s from 1 to "
                             "1048576, or null for no limit");
        EXPECT_EQ(headless_answer(R"({"op":"settings"})"),
                  json({{"auto_update", false}, {"download_limit", 512}}));
    }
    keep_screenshot("settings-refused.png");
    open_settings();
    EXPECT_EQ(field(), "512");
    // Empty is no limit.
    EXPECT_EQ(save(""), "Settings saved");
    EXPECT_EQ(headless_answer(R"({"op":"settings"})"),
              json({{"auto_update", false}, {"download_limit", nullptr}}));
}

TEST_F(Store, AnInstallWaitingForAnotherSaysSoAndCancelBesideTheProgressStopsIt) {
    // At 1 KiB/s the first install's largest piece alone takes most of a minute.
    headless(R"({"op":"set_settings","download_limit":1})");
    page().wait_for("document.querySelector('#content .grid')");
    page().click_button("View game", "#content .card:first-child");
    page().wait_for("document.querySelector('#content .picker')");
    page().click_button("Install & Play", "#content");
    page().wait_for("document.querySelector('#content .status .progress-phase')?.textContent "
                    "=== 'Downloading'",
                    std::chrono::seconds(20));
    EXPECT_EQ(page().execute("return [...document.querySelectorAll('#content .status "
                             ".progress-line > *')].map(e => e.localName + ':' + e.textContent);"),
              json({"progress:", "button:Cancel"}));

    // Another release of the game, asked for while the first still downloads, waits for it.
    page().execute(R"js(
        window.__picker = document.querySelector('#content .picker');
        window.__picker.value = '1.1.0';
        window.__picker.dispatchEvent(new Event('change'));
    )js");
    page().wait_for("document.querySelector('#content .picker') !== window.__picker");
    page().click_button("Install & Play", "#content");
    page().wait_for("document.querySelector('#content .status .progress-phase')?.textContent "
                    "=== 'Waiting for Drift Lane to finish'");
    keep_screenshot("install-waiting.png");

    // Its Cancel stops only this install: the failure takes the progress's place.
    page().click_button("Cancel", "#content .status");
    page().wait_for("document.querySelector('#content .status .status-failure')");
    EXPECT_EQ(text("#content .status .status-failure"), "Install cancelled");

    // The Library lists the first, still installing, with a Cancel of its own.
    page().click_button("Library", ".sidebar");
    page().wait_for("document.querySelector('#content .downloads li')");
    EXPECT_EQ(page().execute("return [...document.querySelectorAll('#content .downloads li')]"
                             ".map(li => li.textContent);"),
              json({"Drift LaneInstallingCancel"}));
    page().click_button("Cancel", "#content .downloads");
    page().wait_for("document.querySelector('#content .downloads')?.hidden");
    EXPECT_EQ(text("#notice"), "Install cancelled");
    EXPECT_EQ(headless_answer(R"({"op":"library"})"), json::array());
}

TEST_F(Store, AGameRunsWithoutItsSandboxOnlyAfterAWarningAndKeepsItsNetworkChoice) {
    headless(install_drift_lane);
    click_then_library("Library", ".sidebar");
    const std::string settings = "document.querySelector('#content .card .game-settings')";
    page().wait_for("!" + settings + ".querySelector('.setting-unconfined').disabled");
    EXPECT_EQ(page().execute("const s = " + settings +
                             "; return [s.textContent,"
                             " s.querySelector('.setting-network').checked,"
                             " s.querySelector('.setting-unconfined').checked];"),
              json({"Settings Network access Run without sandboxLaunch optionsArguments, one a "
                    "lineEnvironment, NAME=value a line",
                    true, false}));
    const auto stored = [] {
        return headless_answer(R"({"op":"game_settings","project":"copperleaf/drift-lane"})");
    };
    const auto eventually = [&](const json& expected) {
        for (int tries = 0; tries < 100 && stored() != expected; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return stored();
    };
    const json confined{{"arguments", json::array()},
                        {"environment", json::object()},
                        {"network", true},
                        {"project", "copperleaf/drift-lane"},
                        {"sandbox", true}};

    page().execute(settings + ".querySelector('.setting-network').click();");
    auto offline = confined;
    offline["network"] = false;
    EXPECT_EQ(eventually(offline), offline);

    // The sandbox goes only after the player has read what that allows, and only by "Run
    // without sandbox".
    page().execute(settings + ".querySelector('.setting-unconfined').click();");
    page().wait_for("document.querySelector('#dialog').open");
    EXPECT_EQ(text("#dialog-title"), "Run Drift Lane without sandbox?");
    EXPECT_NE(text("#dialog-body").find("runs with all your rights"), std::string::npos);
    page().click_button("Cancel", "#dialog");
    page().wait_for("!document.querySelector('#dialog').open");
    EXPECT_FALSE(
        page()
            .execute("return " + settings + ".querySelector('.setting-unconfined').checked;")
            .get<bool>());
    EXPECT_EQ(stored(), offline);

    page().execute(settings + ".querySelector('.setting-unconfined').click();");
    page().wait_for("document.querySelector('#dialog').open");
    page().click_button("Run without sandbox", "#dialog");
    auto unconfined = offline;
    unconfined["sandbox"] = false;
    EXPECT_EQ(eventually(unconfined), unconfined);
    page().wait_for(settings + ".querySelector('.setting-network').disabled");
}

TEST_F(Store, UninstallAsksFirstAndOnlyItsRemoveButtonRemoves) {
    headless(install_drift_lane);
    click_then_library("Library", ".sidebar");
    const auto installed = cards();
    const char* const uninstall = "[...document.querySelectorAll('#content .card button')]"
                                  ".find(b => b.textContent === 'Uninstall')";

    // By keyboard: Return opens the dialog with the focus on "Cancel", Escape closes it and
    // gives the focus back to the button that opened it.
    page().execute(std::string(uninstall) + ".focus();");
    press_key("Return");
    page().wait_for("document.querySelector('#dialog').open");
    EXPECT_EQ(page().execute("const focused = document.activeElement;"
                             "return [focused.closest('dialog')?.id, focused.textContent,"
                             " focused.matches(':focus-visible')];"),
              json({"dialog", "Cancel", true}));
    press_key("Escape");
    page().wait_for("!document.querySelector('#dialog').open && !" + std::string(uninstall) +
                    ".disabled");
    EXPECT_TRUE(page()
                    .execute("return document.activeElement === " + std::string(uninstall) +
                             " && document.activeElement.matches(':focus-visible');")
                    .get<bool>());
    EXPECT_EQ(cards(), installed);

    EXPECT_EQ(confirmation("Uninstall", "#content .card")[0], "Remove Drift Lane 1.0.0?");
    page().click_button("Cancel", "#dialog");
    page().wait_for("!" + std::string(uninstall) + ".disabled");
    EXPECT_FALSE(page().execute("return document.querySelector('#dialog').open;").get<bool>());
    EXPECT_EQ(cards(), installed);
    EXPECT_EQ(headless_answer(R"({"op":"library"})").size(), 1u);

    // The last version's removal offers to take its saves too, unticked.
    EXPECT_EQ(confirmation("Uninstall", "#content .card")[1],
              "Reclaim " +
                  size_text(headless_answer(R"({"op":"library"})")[0]["reclaimable_bytes"]) +
                  " of installed files. Also delete Drift Lane's saved games and settings");
    EXPECT_FALSE(page()
                     .execute("return document.querySelector('#dialog .delete-saves').checked;")
                     .get<bool>());
    click_then_library("Remove", "#dialog");
    EXPECT_EQ(text("#content .empty"), "Games you install or save from Discover appear here.");
    EXPECT_EQ(headless_answer(R"({"op":"library"})"), json::array());
}

TEST_F(Store, AWebBookmarkPlaysItsPinnedVersionOrTheStableOne) {
    headless(install_drift_lane);
    headless(R"({"op":"bookmark","project":"fernhill/kestrel","version":"beta"})");
    click_then_library("Library", ".sidebar");
    const auto drift_lane = json::parse(R"(["Drift Lane", "Installed · 1.0.0",
        ["Play", "Check stable for updates", "Switch to beta", "Pin 1.0.0", "Uninstall"]])");
    EXPECT_EQ(cards(), json::array({drift_lane, json::parse(R"(["Kestrel", "Web bookmark · 1.1.0",
                                                   ["Play on Web", "Unpin", "Remove"]])")}));
    page().wait_for("[...document.querySelectorAll('#content img')].every(i => i.complete)");
    keep_screenshot("library.png");

    const auto games = Desktop::registry_url + "/games/fernhill/kestrel/";
    const char* const kestrel = "#content .card:nth-child(2)";
    EXPECT_EQ(play_on_web(kestrel), games + "1.1.0/");
    click_then_library("Unpin", kestrel);
    EXPECT_EQ(cards()[1], json::parse(R"(["Kestrel", "Web bookmark · 1.1.0",
                                         ["Play on Web", "Pin 1.1.0", "Remove"]])"));
    EXPECT_EQ(play_on_web(kestrel), games + "1.0.0/");

    EXPECT_EQ(confirmation("Remove", kestrel),
              json({"Remove Kestrel?", "Remove this game from your library.", "Remove"}));
    click_then_library("Remove", "#dialog");
    EXPECT_EQ(cards(), json::array({drift_lane}));
}

// Dispatches `action` through the page's bridge, as the page does; {"ok": answer} or
// {"error": text}.
const char* const dispatch_script = R"js(
    const [action, done] = arguments;
    window.kivo.invoke('dispatch', {action}).then(v => done({ok: v}), e => done({error: e.message}));
)js";

// Starts `action` through the bridge without waiting; its answer lands in window.__answer.
const char* const start_script = R"js(
    window.__answer = undefined;
    window.kivo.invoke('dispatch', {action: arguments[0]})
        .then(v => { window.__answer = {ok: v}; }, e => { window.__answer = {error: e.message}; });
)js";

const char* const chooser_title = "Choose a game project folder";

TEST_F(Store, CopyLinkPutsTheExactReleasesGameLinkOnTheClipboard) {
    // Another program owns the clipboard first.
    ASSERT_EQ(run_shell("printf 'left by another program' | "
                        "xclip -selection clipboard -i >/dev/null 2>&1")
                  .second,
              0);
    ASSERT_EQ(clipboard(), "left by another program");
    const auto copy = [&](const char* version) {
        return page().execute_async(
            dispatch_script,
            {{{"op", "copy_link"}, {"project", "fernhill/kestrel"}, {"version", version}}});
    };

    EXPECT_EQ(copy("stable"), json({{"error", "Select an exact version"}}));
    EXPECT_EQ(clipboard(), "left by another program");

    EXPECT_EQ(copy("1.1.0"), json({{"ok", nullptr}}));
    EXPECT_EQ(clipboard(), Desktop::registry_url + "/games/fernhill/kestrel?version=1.1.0");

    EXPECT_EQ(copy("beta"), json({{"error", "Select an exact version"}}));
    EXPECT_EQ(clipboard(), Desktop::registry_url + "/games/fernhill/kestrel?version=1.1.0");
}

// Starts pick_directory as the page does and returns the chooser's X window.
std::string open_chooser(kivo::test::Session& page) {
    page.execute(start_script, {{{"op", "pick_directory"}}});
    return x_window(chooser_title);
}

TEST_F(Window, PickDirectoryAsksInAModalChooserAndAnswersNullWhenCancelled) {
    const auto main = x_window("Kivo");
    ASSERT_FALSE(main.empty());
    const auto chooser = open_chooser(page());
    ASSERT_FALSE(chooser.empty()) << "no folder chooser titled " << chooser_title;

    // A dialog that belongs to the launcher window and keeps it from input while open.
    const auto [hints, status] =
        run_shell("xprop -id " + chooser + " WM_TRANSIENT_FOR _NET_WM_STATE _NET_WM_WINDOW_TYPE");
    ASSERT_EQ(status, 0) << hints;
    const auto owner = hints.find("window id # ");
    ASSERT_NE(owner, std::string::npos) << hints;
    EXPECT_EQ(std::stoul(hints.substr(owner + 12), nullptr, 16), std::stoul(main)) << hints;
    EXPECT_NE(hints.find("_NET_WM_STATE_MODAL"), std::string::npos) << hints;
    EXPECT_NE(hints.find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << hints;

    // The action waits for the user; other actions are answered meanwhile.
    EXPECT_EQ(page().execute_async(dispatch_script, {{{"op", "host"}}}),
              json({{"ok", machine_key()}}));
    EXPECT_TRUE(page().execute("return window.__answer === undefined;").get<bool>());

    keys_in(chooser, "Escape");
    EXPECT_EQ(page().wait_for("window.__answer"), json({{"ok", nullptr}}));
    EXPECT_TRUE(x_window_gone(chooser_title));
}

TEST_F(Window, PickDirectoryAnswersTheChosenFolderWithItsNameIntact) {
    // Surrounding white space is trimmed from the answer, never from the folder's name.
    kivo::test::TempDir projects;
    const auto folder = projects / "My Game ";
    std::filesystem::create_directory(folder);
    const auto chooser = open_chooser(page());
    ASSERT_FALSE(chooser.empty()) << "no folder chooser titled " << chooser_title;

    keys_in(chooser, "ctrl+l");
    // The location field drops trailing white space from what is typed; the separator keeps it.
    type_in(chooser, folder.string() + "/");
    keys_in(chooser, "Return");
    const auto answer = page().wait_for("window.__answer");
    EXPECT_EQ(answer, json({{"ok", folder.string() + "/"}}));
    EXPECT_TRUE(std::filesystem::is_directory(answer["ok"].get<std::string>()));
    EXPECT_TRUE(x_window_gone(chooser_title));
}

// ---- Sizes before an install, and the rough edges a new player meets ----

TEST_F(Window, SizesReadAsBytesKiBMiBOrGiBAndProgressUsesThem) {
    const auto shown = page().execute_async(R"js(
        const done = arguments[0];
        import(new URL('progress.js', location.href)).then(({formatSize, progressFigures}) => done([
            [0, 512, 1023, 1024, 243712, 1048575, 12897485, 50331648, 1073741824, null, -5]
                .map(formatSize),
            progressFigures({done: 12288, total: 243712, bytes_per_second: 40960, seconds_left: 5.2})]));
    )js");
    EXPECT_EQ(shown, json::parse(R"([
        ["0 B", "512 B", "1023 B", "1 KiB", "238 KiB", "1.0 MiB", "12.3 MiB", "48.0 MiB",
         "1.0 GiB", "0 B", "0 B"],
        "12 KiB of 238 KiB · 40 KiB/s · about 6 s left"])"));
}

TEST_F(Store, DetailsShowTheDownloadAndItsSizeOnDiskBeforeInstall) {
    const auto sizes =
        headless_answer(R"({"op":"sizes","project":"copperleaf/drift-lane","version":"stable"})");
    ASSERT_TRUE(sizes["on_disk"].is_number()) << sizes;
    page().wait_for("document.querySelector('#content .grid')");
    page().click_button("View game", "#content .card:first-child");
    page().wait_for("document.querySelector('#content .sizes')?.hidden === false");
    EXPECT_EQ(text("#content .sizes"), "Download " + size_text(sizes["download"]) + " · " +
                                           size_text(sizes["on_disk"]) + " on disk");
    EXPECT_EQ(headless_answer(R"({"op":"library"})"), json::array()) << "nothing was installed";
    keep_screenshot("details-sizes.png");

    // A game without a build for this machine shows no sizes.
    page().click_button("Back to Discover", "#content");
    page().wait_for("document.querySelector('#content .hero')");
    page().click_button("Open game", "#content .hero");
    page().wait_for("document.querySelector('#content .picker')");
    EXPECT_FALSE(
        page().execute("return document.querySelector('#content .sizes') !== null;").get<bool>());
}

TEST_F(Store, UninstallNamesTheVersionAndItsSpaceAndKeepsTheFocusOnCancel) {
    headless(install_drift_lane);
    click_then_library("Library", ".sidebar");
    const auto reclaimable = headless_answer(R"({"op":"library"})").at(0).at("reclaimable_bytes");
    ASSERT_GT(reclaimable.get<std::uint64_t>(), 0u);
    EXPECT_EQ(text("#content .card .card-facts"), size_text(reclaimable) + " on disk");
    EXPECT_EQ(confirmation("Uninstall", "#content .card"),
              json({"Remove Drift Lane 1.0.0?",
                    "Reclaim " + size_text(reclaimable) +
                        " of installed files. Also delete Drift Lane's saved games and settings",
                    "Remove"}));
    EXPECT_EQ(page().execute("const accept = document.querySelector('#dialog-accept');"
                             "return [accept.className, getComputedStyle(accept).backgroundColor,"
                             " document.activeElement.textContent];"),
              json({"destructive", "rgb(255, 138, 128)", "Cancel"}));
    keep_screenshot("uninstall-dialog.png");
    page().click_button("Cancel", "#dialog");
    page().wait_for("!document.querySelector('#dialog').open");
    EXPECT_EQ(headless_answer(R"({"op":"library"})").size(), 1u);

    // Other confirmations keep their primary button.
    EXPECT_EQ(page().execute_async(R"js(
        const done = arguments[0];
        import(new URL('dom.js', location.href)).then(({confirmAction}) => {
            confirmAction('Continue?', 'Body');
            const name = document.querySelector('#dialog-accept').className;
            document.querySelector('#dialog').close();
            done(name);
        });
    )js"),
              "primary");
}

TEST_F(Store, APinnedGameAndAPreviousVersionSayWhatTheyAre) {
    headless(install_drift_lane);
    headless(R"({"op":"install","project":"copperleaf/drift-lane","version":"beta","pin":false})");
    headless(R"({"op":"pin","project":"copperleaf/drift-lane","pin":true})");
    click_then_library("Library", ".sidebar");
    EXPECT_EQ(cards(), json::parse(R"([
        ["Drift Lane", "Installed · 1.1.0", ["Play", "Unpin", "Uninstall"]],
        ["Drift Lane", "Installed · 1.0.0", ["Play", "Uninstall"]]])"));
    const auto facts =
        page().execute("return [...document.querySelectorAll('#content .card .card-facts')]"
                       ".map(p => p.textContent.replace(/ · .* on disk$/, ''));");
    EXPECT_EQ(facts, json({"Pinned to 1.1.0", "Previous version"}));
    // The previous version borrows the game's cover as well as its title.
    EXPECT_EQ(page().execute("return document.querySelector('#content .card:nth-child(2) img')"
                             ".getAttribute('src');"),
              "drift.png");
    keep_screenshot("library-pinned.png");
}

TEST_F(Store, AFailureLooksLikeOneAndNoNoticeCoversTheControls) {
    headless(install_drift_lane);
    click_then_library("Library", ".sidebar");
    // Removed behind the view's back: the card's removal fails.
    headless(R"({"op":"uninstall","project":"copperleaf/drift-lane","version":"1.0.0"})");
    page().click_button("Uninstall", "#content .card");
    page().wait_for("document.querySelector('#dialog').open");
    page().click_button("Remove", "#dialog");
    page().wait_for("!document.querySelector('#notice').hidden");
    const char* const notice = R"js(
        const notice = document.querySelector('#notice');
        const box = notice.getBoundingClientRect();
        const content = document.querySelector('#content').getBoundingClientRect();
        const covered = [...document.querySelectorAll('button, input, select')].filter(b => {
            const r = b.getBoundingClientRect();
            const visible = r.bottom > content.top && r.top < content.bottom;
            return visible && r.bottom > box.top && r.top < box.bottom && r.right > box.left && r.left < box.right;
        });
        return [notice.className, notice.getAttribute('role'), box.top >= content.bottom, covered.length];
    )js";
    EXPECT_EQ(page().execute(notice), json({"notice failure", "alert", true, 0}));
    EXPECT_NE(text("#notice"), "");
    keep_screenshot("failure-notice.png");

    // The next plain notice is a status again.
    page().execute(
        "import(new URL('dom.js', location.href)).then(d => d.showNotice('Installed'));");
    page().wait_for("document.querySelector('#notice').textContent === 'Installed'");
    EXPECT_EQ(page().execute(notice), json({"notice", "status", true, 0}));
}

TEST_F(Store, ASearchWithoutAMatchSaysSo) {
    page().wait_for("document.querySelector('#content input[type=search]')");
    const char* search = "const field = document.querySelector('#content input[type=search]');"
                         "field.value = arguments[0];"
                         "field.dispatchEvent(new Event('input'));"
                         "const none = document.querySelector('#content .no-match');"
                         "return none.hidden ? null : none.textContent;";
    EXPECT_EQ(page().execute(search, {"Nothing Like It"}), "No games match “Nothing Like It”");
    EXPECT_EQ(page().execute(search, {"lane"}), nullptr);
    EXPECT_EQ(page().execute(search, {""}), nullptr);
}

TEST_F(Store, AWaitingInstallIsNamedByItsTitleAndTheQueueMovesNoCard) {
    headless(install_drift_lane);
    // Without the cached pieces, at 1 KiB/s, the beta's largest piece alone takes most of a
    // minute.
    ASSERT_TRUE(std::filesystem::is_directory(cache_root() / "archives"));
    std::filesystem::remove_all(cache_root() / "archives");
    headless(R"({"op":"set_settings","download_limit":1})");
    click_then_library("Library", ".sidebar");
    const char* const top =
        "return document.querySelector('#content .card').getBoundingClientRect().top;";
    const auto before = page().execute(top);
    page().click_button("Switch to beta", "#content .card");
    page().wait_for("document.querySelector('#content .downloads li')");
    EXPECT_EQ(page().execute(top), before) << "the queue pushed the cards down";
    EXPECT_EQ(
        page().execute("return document.querySelector('#content .grid')"
                       ".compareDocumentPosition(document.querySelector('#content .downloads'))"
                       " === Node.DOCUMENT_POSITION_FOLLOWING;"),
        true);

    // A second install, from Discover, waits for the first and says so.
    page().click_button("Discover", ".sidebar");
    page().wait_for("document.querySelector('#content .grid')");
    page().click_button("View game", "#content .card:first-child");
    page().wait_for("document.querySelector('#content .picker')");
    page().click_button("Install & Play", "#content");
    page().wait_for("document.querySelector('#notice').textContent === "
                    "'Waiting for Drift Lane to finish'");
    page().click_button("Library", ".sidebar");
    page().wait_for("document.querySelectorAll('#content .downloads li').length === 2");
    EXPECT_EQ(page().execute("return [...document.querySelectorAll('#content .downloads li')]"
                             ".map(li => [...li.children].map(c => c.textContent));"),
              json::parse(R"([["Drift Lane", "Installing", "Cancel"],
                              ["Drift Lane", "Waiting for Drift Lane to finish", "Cancel"]])"));
    keep_screenshot("library-queue.png");
    page().click_button("Cancel", "#content .downloads li:nth-child(2)");
    page().wait_for("document.querySelectorAll('#content .downloads li').length === 1");
    page().click_button("Cancel", "#content .downloads li");
    page().wait_for("document.querySelector('#content .downloads')?.hidden");
}

TEST_F(Store, AnInstallBehindAnotherSaysItWaitsAndThenThatItDownloads) {
    page().wait_for("document.querySelector('#content .grid')");
    // The page learns what runs from the host's queue events; here one says Kestrel does.
    const auto said = page().execute_async(R"js(
        const done = arguments[0];
        Promise.all([import(new URL('games.js', location.href)), import(new URL('progress.js', location.href))])
            .then(async ([{installRoutine}, {GameStatus}]) => {
                window.kivo.__emit('install-queue', [{message: null, project: 'fernhill/kestrel',
                    state: 'installing', title: 'Kestrel', version: 'stable'}]);
                const notice = document.querySelector('#notice');
                const said = [];
                new MutationObserver(() => said.at(-1) !== notice.textContent && said.push(notice.textContent))
                    .observe(notice, {childList: true, characterData: true, subtree: true});
                const drift = {project: 'copperleaf/drift-lane', metadata: {title: 'Drift Lane'}};
                const pending = installRoutine(drift, 'stable', false, false, new GameStatus());
                said.unshift(notice.textContent);
                await pending;
                done(said);
            }, e => done(String(e)));
    )js");
    EXPECT_EQ(said, json({"Waiting for Kestrel to finish", "Downloading and verifying Drift Lane…",
                          "Installed"}));
}

// Play time and launch options on the Library card.

// Writes a game's play-time record into the launcher's record store, as earlier plays left it.
void put_play_time(const std::string& project, std::int64_t seconds, std::time_t last_played) {
    std::filesystem::path file;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_home()))
        if (entry.path().filename() == "launcher.sqlite3")
            file = entry.path();
    ASSERT_FALSE(file.empty()) << "no record store under " << data_home();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string data = json{{"last_played", last_played}, {"seconds", seconds}}.dump();
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO records VALUES('play_time',?,?)", -1,
                                 &insert, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(insert, 1, project.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, data.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

// Noon of the day before today, in this computer's time zone.
std::time_t yesterday_noon() {
    const std::time_t now = std::time(nullptr);
    std::tm day{};
    ::localtime_r(&now, &day);
    day.tm_mday -= 1;
    day.tm_hour = 12;
    day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    return std::mktime(&day);
}

TEST_F(Store, PlayingDriftLaneAddsItsTimeToTheCardAndTheLibrarySortsByLastPlayedNameOrSize) {
    headless(install_drift_lane);
    headless(R"({"op":"bookmark","project":"fernhill/kestrel","version":"stable"})");
    // Three hours, eleven minutes and 58 seconds, yesterday; Kestrel was played just now.
    put_play_time("copperleaf/drift-lane", 3 * 3600 + 11 * 60 + 58, yesterday_noon());
    put_play_time("fernhill/kestrel", 60, std::time(nullptr));
    click_then_library("Library", ".sidebar");
    const auto titles = [&] {
        return page().execute("return [...document.querySelectorAll('#content .grid .card h3')]"
                              ".map(h => h.textContent);");
    };
    const std::string drift = "[...document.querySelectorAll('#content .card')]"
                              ".find(c => c.querySelector('h3').textContent === 'Drift Lane')";
    const auto played = [&] {
        return page().execute("return " + drift + ".querySelector('.play-time').textContent;");
    };
    // The most recently played first; a web bookmark's time is not counted, so not shown.
    EXPECT_EQ(titles(), json({"Kestrel", "Drift Lane"}));
    EXPECT_EQ(played(), "Played 3 h 11 min · last played yesterday");
    EXPECT_EQ(page().execute("return document.querySelectorAll('#content .play-time').length;"), 1);
    const auto sort_by = [&](const std::string& order) {
        page().execute("const s = document.querySelector('#content .library-sort');"
                       "s.value = arguments[0]; s.dispatchEvent(new Event('change'));",
                       {order});
    };
    sort_by("name");
    EXPECT_EQ(titles(), json({"Drift Lane", "Kestrel"}));
    sort_by("size");
    EXPECT_EQ(titles(), json({"Drift Lane", "Kestrel"}));
    // The order chosen holds when the player comes back to the Library.
    sort_by("name");
    page().click_button("Discover", ".sidebar");
    page().wait_for("document.querySelector('#heading').textContent === 'Discover'");
    click_then_library("Library", ".sidebar");
    EXPECT_EQ(page().execute("return document.querySelector('#content .library-sort').value;"),
              "name");
    EXPECT_EQ(titles(), json({"Drift Lane", "Kestrel"}));
    sort_by("last_played");
    EXPECT_EQ(titles(), json({"Kestrel", "Drift Lane"}));

    // A real play of a few seconds, ended by the player, adds them up to the next minute.
    press("Play", "#content .card:nth-child(2)");
    const auto id = x_window("Drift Lane 1.0.0");
    ASSERT_FALSE(id.empty()) << "the game's window never appeared";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    keys_in(id, "Escape");
    EXPECT_TRUE(x_window_gone("Drift Lane 1.0.0"));
    page().wait_for("(" + drift + ").querySelector('.play-time').textContent !== " +
                    json("Played 3 h 11 min · last played yesterday").dump());
    EXPECT_EQ(played(), "Played 3 h 12 min · last played today");
    // The headless listing carries the same figures.
    for (const auto& entry : headless_answer(R"({"op":"library"})"))
        if (entry.at("project") == "copperleaf/drift-lane") {
            EXPECT_GE(entry.at("play_seconds").get<std::int64_t>(), 3 * 3600 + 12 * 60);
            EXPECT_GE(entry.at("last_played").get<std::int64_t>(), std::time(nullptr) - 60);
        }
}

TEST_F(Store, LaunchOptionsSetOnTheCardReachTheRealGameAndABadOneIsRefused) {
    headless(install_drift_lane);
    click_then_library("Library", ".sidebar");
    const std::string box = "document.querySelector('#content .card .game-settings')";
    page().wait_for("!" + box + ".querySelector('.setting-unconfined').disabled");
    page().execute(box + ".querySelector('.launch-options summary').click();");
    // Typed in and left, as a player does: each field is kept when it loses the focus.
    const auto fill = [&](const std::string& field, const std::string& value) {
        page().execute("document.querySelector('#notice').hidden = true;"
                       "const f = " +
                           box +
                           ".querySelector(arguments[0]);"
                           "f.value = arguments[1]; f.dispatchEvent(new Event('change'));",
                       {field, value});
        page().wait_for("!document.querySelector('#notice').hidden");
    };
    const auto stored = [] {
        return headless_answer(R"({"op":"game_settings","project":"copperleaf/drift-lane"})");
    };
    // A publisher's secret is refused by name, and nothing is kept.
    fill(".setting-environment", "KIVO_PUBLISHER_KEY=x");
    EXPECT_EQ(text("#notice"), "\"environment\": KIVO_PUBLISHER_KEY holds a publisher's secret "
                               "and is never given to a game");
    EXPECT_EQ(stored().at("environment"), json::object());

    fill(".setting-environment", "DRIFT_LANE_MODE=night run");
    EXPECT_EQ(text("#notice"), "Launch options of Drift Lane saved");
    fill(".setting-arguments", "--laps\n3 laps; $(touch /tmp/x) %command%\n");
    EXPECT_EQ(text("#notice"), "Launch options of Drift Lane saved");
    EXPECT_EQ(stored().at("arguments"), json({"--laps", "3 laps; $(touch /tmp/x) %command%"}));
    EXPECT_EQ(stored().at("environment"), json({{"DRIFT_LANE_MODE", "night run"}}));

    // The game, started confined as always, gets them as they are.
    press("Play", "#content .card");
    const auto id = x_window("Drift Lane 1.0.0");
    ASSERT_FALSE(id.empty()) << "the game's window never appeared";
    keys_in(id, "Escape");
    EXPECT_TRUE(x_window_gone("Drift Lane 1.0.0"));
    const auto log = headless_answer(R"({"op":"game_log","project":"copperleaf/drift-lane"})")
                         .at("text")
                         .get<std::string>();
    EXPECT_NE(log.find("Drift Lane 1.0.0\nArgument: --laps\nArgument: 3 laps; $(touch /tmp/x) "
                       "%command%\nDRIFT_LANE_MODE=night run\n"),
              std::string::npos)
        << log;
    // The card shows what is kept when it is drawn again.
    click_then_library("Library", ".sidebar");
    page().wait_for(box + ".querySelector('.setting-environment').value !== ''");
    EXPECT_EQ(page().execute("const b = " + box +
                             "; return [b.querySelector('.setting-arguments').value,"
                             " b.querySelector('.setting-environment').value];"),
              json({"--laps\n3 laps; $(touch /tmp/x) %command%", "DRIFT_LANE_MODE=night run"}));
}

// Updates that announce themselves: the host checks the installed games' channels, the card
// says what the update still has to fetch, and one click installs it.

TEST_F(Store, TheLibraryCardAnnouncesAnUpdateWithWhatItStillFetchesAndOneClickInstallsIt) {
    headless(install_drift_lane);
    click_then_library("Library", ".sidebar");
    // Asked again for what is installed: nothing to fetch, and the notice says so.
    click_then_library("Check stable for updates", "#content .card");
    EXPECT_EQ(text("#notice"), "Drift Lane 1.0.0 is up to date");
    EXPECT_EQ(page().execute("return document.querySelector('#content .update-available');"),
              json(nullptr));

    const auto restore = drift_lane_stable_for_now("1.1.0");
    click_then_library("Refresh", ".header");
    // What the same check finds headless: the pieces of 1.1.0 that 1.0.0 does not share.
    const json found = headless_answer(R"({"op":"updates"})");
    ASSERT_EQ(found.at("updates").size(), 1u) << found.dump();
    const auto bytes = found["updates"][0].at("download_bytes").get<std::uint64_t>();
    EXPECT_GT(bytes, 0u);
    EXPECT_EQ(text("#content .card .update-available"),
              "Update available: 1.1.0 · " + size_text(bytes) + " to download");
    EXPECT_EQ(cards()[0][2][1], "Update") << cards();

    click_then_library("Update", "#content .card");
    EXPECT_EQ(text("#notice"), "Installed");
    EXPECT_EQ(cards()[0], json::parse(R"(["Drift Lane", "Installed · 1.1.0",
        ["Play", "Check stable for updates", "Switch to beta", "Pin 1.1.0", "Uninstall"]])"));
    EXPECT_EQ(page().execute("return document.querySelector('#content .update-available');"),
              json(nullptr));
}

TEST_F(Store, UpdatingGamesAutomaticallyIsOffUntilThePlayerTurnsItOn) {
    page().click_button("Settings", ".sidebar");
    page().wait_for("document.querySelector('#auto-update')");
    EXPECT_EQ(page().execute("return document.querySelector('#auto-update').checked;"), false);
    page().execute("document.querySelector('#auto-update').click();");
    page().wait_for("document.querySelector('#notice').textContent === 'Settings saved'");
    EXPECT_EQ(headless_answer(R"({"op":"settings"})").at("auto_update"), true);
}

}  // namespace

// Menu entries: "Add to applications menu" on a native game's card writes a desktop entry
// that starts the game through the launcher.
TEST_F(Store, AddToApplicationsMenuWritesAnEntryThatStartsDriftLaneThroughTheLauncher) {
    headless(install_drift_lane);
    click_then_library("Library", ".sidebar");
    press("Add to applications menu", "#content .card");
    page().wait_for("[...document.querySelectorAll('#content .card button')]"
                    ".some(b => b.textContent === 'Remove from applications menu' && !b.disabled)");
    const auto entry = data_home() / "applications" / "kivo.copperleaf.drift-lane.desktop";
    ASSERT_TRUE(std::filesystem::exists(entry));
    const auto [verdict, valid] = run_shell("desktop-file-validate '" + entry.string() + "'");
    EXPECT_EQ(valid, 0) << verdict;
    EXPECT_EQ(verdict, "");
    std::ifstream in(entry);
    std::string line, exec;
    while (std::getline(in, line))
        if (line.starts_with("Exec="))
            exec = line.substr(5);
    // The launcher's own command, never the game's program.
    EXPECT_TRUE(exec.ends_with(" play copperleaf/drift-lane")) << exec;
    EXPECT_EQ(exec.find("/app/"), std::string::npos) << exec;

    // Started as the desktop starts it: the launcher checks the tree and opens the game in its
    // sandbox, and stays with it until it ends.
    // (Not through a pipe: the launcher and its game would hold it open.)
    ASSERT_EQ(
        std::system(("timeout 10 gio launch '" + entry.string() + "' >/dev/null 2>&1").c_str()), 0);
    const auto id = x_window("Drift Lane 1.0.0");
    ASSERT_FALSE(id.empty()) << "the menu entry started no game";
    const auto [player, playing] = run_shell("pgrep -f ' play copperleaf/drift-lane$'");
    EXPECT_EQ(playing, 0) << "no launcher stays with the game";
    EXPECT_EQ(run_shell("pgrep -xf /app/drift-lane").second, 0) << "the game is not confined";
    keys_in(id, "Escape");
    EXPECT_TRUE(x_window_gone("Drift Lane 1.0.0"));
    for (int i = 0; i < 100 && run_shell("pgrep -f ' play copperleaf/drift-lane$'").second == 0;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(run_shell("pgrep -f ' play copperleaf/drift-lane$'").second, 0)
        << "the launcher outlived the game";
    const auto log = headless_answer(R"({"op":"game_log","project":"copperleaf/drift-lane"})");
    EXPECT_NE(log.at("text").get<std::string>().find("Window open: Drift Lane 1.0.0"),
              std::string::npos)
        << log;
}
