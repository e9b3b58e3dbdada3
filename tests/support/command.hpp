#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kivo::test {

/// How a command line ended.
struct CommandRun {
    /// The exit status; -1 when it ended by a signal.
    int status = -1;
    /// Standard output and standard error together.
    std::string output;
};

/// Runs a shell command line (test-made paths and fixed words only, so quoting is not needed)
/// under `timeout`, so that a command that would wait for ever ends after `seconds` with the
/// status 124 instead of holding up the suite.
inline CommandRun run_command(const std::string& command, int seconds = 60) {
    CommandRun run;
    const std::string bounded =
        "timeout -k 5 " + std::to_string(seconds) + " sh -c '" + command + "' 2>&1";
    FILE* pipe = ::popen(bounded.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace kivo::test
