#pragma once

// What both window suites share: the programs they drive, and one desktop for the whole run
// (a home folder of its own, an X server and, where it is built, the seeded development
// registry). Each test starts its own WebKitWebDriver and, through it, its own launcher.

#include "../support/process.hpp"
#include "../support/temp_dir.hpp"
#include "../support/x_desktop.hpp"
#include "webdriver.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

inline const std::string launcher = KIVO_LAUNCHER;
// The same launcher with WebKit's remote control, built for these tests only.
inline const std::string automation = KIVO_LAUNCHER_AUTOMATION;
inline const std::filesystem::path artifacts = KIVO_ARTIFACTS;

/// This machine's target key as the kernel names its processor: what the launcher answers to
/// "host" and installs.
inline std::string machine_key() {
    utsname name{};
    ::uname(&name);
    const std::string processor = name.machine;
    return "linux-" + (processor == "arm64" ? std::string("aarch64") : processor);
}

/// The run's desktop; a suite registers it (or a kind of it) as its global environment.
class Desktop : public ::testing::Environment {
  public:
    void SetUp() override {
        home = std::make_unique<TempDir>();
        ::setenv("HOME", home->path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home->path() / "cache").c_str(), 1);
        std::filesystem::create_directories(home->path() / "cache");
        ::setenv("GTK_A11Y", "none", 1);
        ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("DISPLAY", start_xvfb(xvfb_).c_str(), 1);
#ifdef KIVO_DEVREGISTRY
        registry_url = start_for_first_line(registry_, {KIVO_DEVREGISTRY, "--seed", "--port", "0",
                                                        "--data", registry_data().string()});
#endif
    }
    void TearDown() override {
        registry_.stop();
        xvfb_.stop();
        home.reset();
    }

    /// The home folder of the run: HOME, with the data and cache folders in it.
    static inline std::unique_ptr<TempDir> home;
    /// The seeded development registry's base URL; empty where none is built.
    static inline std::string registry_url;
    /// Where the registry keeps its data, "seed-publishers.json" among it.
    static std::filesystem::path registry_data() {
        return home->path() / "registry";
    }

  private:
    Child xvfb_;
    Child registry_;
};

/// A test with a launcher window of its own: the WebDriver server, its session with the
/// launcher, and what every suite reads from the page.
class LauncherWindow : public ::testing::Test {
  protected:
    void TearDown() override {
        quit_games();
        session_.reset();
        driver_.stop();
    }

    /// Quits the games a test started and left running, as a player does: Escape in each of
    /// their windows on this test's X server (they run on past the launcher otherwise).
    static void quit_games() {
        for (int round = 0; round < 50; ++round) {
            const auto [ids, status] =
                output_of("xdotool search --onlyvisible --name '^Drift Lane ' 2>/dev/null");
            if (status != 0 || ids.empty())
                return;
            std::istringstream windows(ids);
            for (std::string id; windows >> id;)
                (void)output_of("timeout 5 xdotool windowfocus --sync " + id +
                                " key Escape 2>/dev/null");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    /// Starts the WebDriver server `command`, which listens on `port`, and through it the
    /// automation launcher, which inherits its environment; returns once the page has drawn
    /// its first view.
    void open_window(const std::vector<std::string>& command, int port) {
        driver_ = Child(command);
        httplib::Client client("127.0.0.1", port);
        for (int i = 0; i < 200 && !client.Get("/status"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        session_.emplace(port, automation, std::vector<std::string>{"--automation"});
        // The page is up once start-up has asked for the platform and drawn a view.
        page().wait_for("document.querySelector('#content')?.children.length > 0 && "
                        "!document.querySelector('#content .loading')");
    }

    Session& page() { return *session_; }

    std::string text(const std::string& selector) {
        return page()
            .execute("return document.querySelector(arguments[0])?.textContent ?? null;",
                     {selector})
            .get<std::string>();
    }

    /// Saves a screenshot of the window under `artifacts`.
    void keep_screenshot(const std::string& name) {
        std::filesystem::create_directories(artifacts);
        // Let the latest change reach the screen first.
        page().execute_async("const done = arguments[0];"
                             "requestAnimationFrame(() => requestAnimationFrame(() => "
                             "setTimeout(done, 300)));");
        std::ofstream(artifacts / name, std::ios::binary) << page().screenshot();
    }

    Child driver_;
    std::optional<Session> session_;
};

}  // namespace kivo::test
