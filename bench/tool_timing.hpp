#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace kivo::bench {

/// Seconds the system tool `command` takes, best of three; `setup` runs untimed before each
/// run. 0 when either fails, which shows as a ratio of 0.
inline double tool_seconds(const std::string& command, const std::string& setup = {}) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        if (!setup.empty() && std::system(setup.c_str()) != 0)
            return 0;
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0)
            return 0;
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace kivo::bench
