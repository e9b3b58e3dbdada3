#pragma once

#include "kivo_app/platform/platform.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace kivo::test {

/// A headless desktop that records the bundles and Linux packages it is asked to start
/// instead of starting them: `opened` holds the bundle or the package's root.
class RecordingDesktop : public app::platform::Headless {
  public:
    /// The pid a recorded start answers.
    static constexpr pid_t pid = 4242;
    std::vector<std::filesystem::path> opened;
    std::vector<app::platform::GameStart> started;
    /// The files it was asked to open with the desktop's viewer.
    std::vector<std::filesystem::path> files;
    Outcome<void> open_file(const std::filesystem::path& file) override {
        files.push_back(file);
        return {};
    }
    Result<int> open_application(const std::filesystem::path& bundle) override {
        opened.push_back(bundle);
        return 0;
    }
    /// The program a recorded start runs: the game itself, or, for a confined start, the path
    /// the sandbox gives the game (what follows bubblewrap's "--").
    static std::filesystem::path game_of(const app::platform::GameStart& start) {
        const auto end = std::find(start.arguments.begin(), start.arguments.end(), "--");
        return end == start.arguments.end() || end + 1 == start.arguments.end()
                   ? start.program
                   : std::filesystem::path(*(end + 1));
    }
    /// The tree a confined start shows the game at "/app"; empty for an unconfined one.
    static std::filesystem::path tree_of(const app::platform::GameStart& start) {
        for (std::size_t i = 0; i + 2 < start.arguments.size(); ++i)
            if (start.arguments[i] == "--ro-bind" && start.arguments[i + 2] == "/app")
                return start.arguments[i + 1];
        return {};
    }
    Result<app::platform::StartedGame> start_game(const app::platform::GameStart& start) override {
        opened.push_back(start.directory);
        started.push_back(start);
        return app::platform::StartedGame(pid, -1, sys::Fd());
    }
};

}  // namespace kivo::test
