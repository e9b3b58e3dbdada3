#pragma once

#include "kivo_app/platform.hpp"

#include <filesystem>
#include <vector>

namespace kivo::test {

/// A headless desktop that records the bundles it is asked to open instead of starting them.
class RecordingDesktop : public app::platform::Headless {
  public:
    std::vector<std::filesystem::path> opened;
    Result<int> open_application(const std::filesystem::path& bundle) override {
        opened.push_back(bundle);
        return 0;
    }
};

}  // namespace kivo::test
