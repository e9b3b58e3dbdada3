#pragma once

#include "kivo_app/platform.hpp"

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
    Result<int> open_application(const std::filesystem::path& bundle) override {
        opened.push_back(bundle);
        return 0;
    }
    Result<app::platform::StartedGame> start_game(const app::platform::GameStart& start) override {
        opened.push_back(start.directory);
        started.push_back(start);
        return app::platform::StartedGame(pid, -1, sys::Fd());
    }
};

}  // namespace kivo::test
