// The native sample as a player runs it: the seeded Linux package unpacked as the launcher
// unpacks it, started on a real X server (Xvfb), driven with the real keyboard (xdotool).

#include "kivo/digest.hpp"
#include "kivo/unpack.hpp"
#include "kivo_devregistry/seed.hpp"

#include "../support/process.hpp"
#include "../support/temp_dir.hpp"
#include "../support/x_desktop.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {
namespace {

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

class DriftLane : public ::testing::Test {
  protected:
    // One X server for the suite; the X tools the tests run find it through DISPLAY.
    static void SetUpTestSuite() {
        display_ = new std::string(start_xvfb(*xvfb_));
        ::setenv("DISPLAY", display_->c_str(), 1);
    }
    static void TearDownTestSuite() {
        xvfb_->stop();
        delete display_;
    }

    void SetUp() override {
        const auto package = devregistry::drift_lane_linux_package("1.1.0");
        ASSERT_TRUE(package) << package.error().display();
        const auto unpacked = unpack::extract_app_archive(bytes_of(*package), game);
        ASSERT_TRUE(unpacked) << unpacked.error().display();
    }

    /// Starts the game by its path, from a working directory that is not its own, with its
    /// save under `data`; `unset` names settings it does not inherit.
    Child start(const std::vector<std::string>& unset = {}) {
        std::vector<std::string> argv = {"env"};
        for (const auto& name : unset)
            argv.insert(argv.end(), {"-u", name});
        argv.push_back((game / "drift-lane").string());
        return Child(argv, {"XDG_DATA_HOME=" + data.string()}, dir / "run");
    }

    /// The child's wait status once it ends, or -1 when it still runs after ten seconds.
    static int ended(Child& child) {
        for (int i = 0; i < 200 && child.running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return child.running() ? -1 : child.wait();
    }

    static std::string window() { return x_window("Drift Lane 1.1.0"); }

    // The car's left edge in a screenshot of the window: where its body colour begins.
    static int car_x(const std::string& id) {
        const auto [geometry, status] =
            output_of("import -window " + id +
                      " png:- | convert - -fill black +opaque '#c8702f' -trim -format '%X' info:");
        EXPECT_EQ(status, 0) << geometry;
        return std::stoi(geometry.empty() ? "-1" : geometry);
    }

    static inline Child* xvfb_ = new Child();
    static inline std::string* display_ = nullptr;
    TempDir dir;
    std::filesystem::path game = dir / "game";
    std::filesystem::path data = dir / "data";
};

TEST_F(DriftLane, OpensItsWindowReadsItsDataBesideItselfAndQuitsOnEscapeWithItsSave) {
    // The launcher ends a game with SIGTERM; the game takes it as a quit, like Escape.
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "SIGTERM");
        auto child = start();
        const auto id = window();
        ASSERT_FALSE(id.empty()) << child.output() << child.errors();
        if (escape)
            keys_in(id, "Escape");
        else
            ::kill(child.pid(), SIGTERM);
        const int status = ended(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << child.errors();
        EXPECT_TRUE(x_window_gone("Drift Lane 1.1.0"));
        const auto output = child.output();
        EXPECT_NE(output.find("Drift Lane 1.1.0\nTrack: Copperleaf Circuit, 24 corners a lap, 5 "
                              "laps\n"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("Saved to " + (data / "drift-lane/save.txt").string()),
                  std::string::npos)
            << output;
    }
    // Each run counts itself on top of the save the last one left.
    EXPECT_EQ(file_text(data / "drift-lane/save.txt"), "runs 2\nbest_lap_ms 0\n");
}

TEST_F(DriftLane, TheArrowKeysSteerTheCar) {
    auto child = start();
    const auto id = window();
    ASSERT_FALSE(id.empty()) << child.errors();
    const auto hold = [&](const char* key) {
        const auto [output, status] = run_shell("timeout 10 xdotool windowfocus --sync " + id +
                                                " keydown " + key + " sleep 1.5 keyup " + key);
        ASSERT_EQ(status, 0) << output;
    };
    hold("Right");
    const int right = car_x(id);
    hold("Left");
    hold("Left");
    const int left = car_x(id);
    // 1.5 s of steering moves the car some 390 pixels, unless the window's edge stops it.
    EXPECT_GT(right, 400);
    EXPECT_LT(left, 150);
    keys_in(id, "Escape");
    EXPECT_EQ(ended(child), 0) << child.errors();
}

TEST_F(DriftLane, WithoutADisplayOrWithDamagedDataItSaysWhyAndFails) {
    struct Case {
        const char* name;
        std::vector<std::string> unset;
        const char* file;
        const char* content;  // null: the file is removed
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no display",
         {"DISPLAY", "WAYLAND_DISPLAY"},
         nullptr,
         nullptr,
         "Drift Lane needs a display: "},
        {"a short track",
         {},
         "track.txt",
         "Copperleaf Circuit\ncorner 1 left 30 degrees\n",
         "Drift Lane: track.txt is missing or damaged beside the game: reinstall the game"},
        {"no track", {}, "track.txt", nullptr, "track.txt is missing or damaged"},
        {"no laps",
         {},
         "race.txt",
         "version 1.1.0\nlaps 0\ncorners 24\n",
         "Drift Lane: race.txt is missing or damaged beside the game: reinstall the game"},
        {"no race", {}, "race.txt", nullptr, "race.txt is missing or damaged"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.file != nullptr && test.content != nullptr)
            std::ofstream(game / test.file, std::ios::trunc) << test.content;
        else if (test.file != nullptr)
            std::filesystem::remove(game / test.file);
        auto child = start(test.unset);
        const int status = ended(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(child.errors().find(test.message), std::string::npos) << child.errors();
        EXPECT_FALSE(std::filesystem::exists(data / "drift-lane"));
    }
}

TEST_F(DriftLane, ASaveThatCannotBeWrittenIsReportedAndTheGameStillEndsWell) {
    // A file where the save's folder belongs.
    std::filesystem::create_directories(data);
    std::ofstream(data / "drift-lane") << "not a folder";
    auto child = start();
    const auto id = window();
    ASSERT_FALSE(id.empty()) << child.errors();
    keys_in(id, "Escape");
    EXPECT_EQ(ended(child), 0);
    EXPECT_NE(child.errors().find("Drift Lane could not write its save: Not a directory"),
              std::string::npos)
        << child.errors();
}

}  // namespace
}  // namespace kivo::test
