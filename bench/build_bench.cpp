// The launcher's peak memory while a build floods it with output: the shipped program,
// `kivo-launcher action '{"op":"build",…}'`, forwarding 500 MiB (`--output-mib=N` or
// KIVO_BENCH_OUTPUT_MIB) of build output
//   * in one line without an end, which the launcher cuts at 64 KiB and drops the rest of;
//   * in lines of 80 characters, each of them forwarded as an event;
// next to the same launcher running a build that prints nothing. Events go to standard
// error, as the headless front end sends them, here into /dev/null. The figure is the
// high-water mark of the launcher process's resident memory (VmHWM, read from /proc while it
// runs). `--launcher=PATH` measures another build of the launcher.
#include "tool_timing.hpp"

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::bench::since;

constexpr double mib = 1 << 20;
std::size_t output_mib = 500;
std::string launcher = KIVO_LAUNCHER;

// An 80-character line as compilers print them (79 characters and the line end).
constexpr std::string_view short_line =
    "src/world/terrain_chunk.cpp:412:17: warning: unused variable 'seams' [-Wunused]";
static_assert(short_line.size() == 79);

struct Measured {
    double peak_bytes = 0;
    double seconds = 0;
    bool completed = false;
};

// VmHWM of a running process, in bytes; 0 once it has ended.
double high_water(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::strtod(line.c_str() + 6, nullptr) * 1024;
    return 0;
}

// Runs a build of `sh -c script` through the headless launcher and follows its memory.
Measured build_peak(const fs::path& work, const std::string& script) {
    fs::create_directories(work / "project");
    const nlohmann::json action = {{"op", "build"},
                                   {"recipe",
                                    {{"directory", (work / "project").string()},
                                     {"executable", "sh"},
                                     {"args", {"-c", script}}}}};
    const std::vector<std::string> args = {launcher, "action", action.dump()};
    const std::vector<std::string> settings = {
        "HOME=" + work.string(), "XDG_DATA_HOME=" + (work / "data").string(), "PATH=/usr/bin:/bin",
        "KIVO_LAUNCHER_REGISTRY=http://127.0.0.1:9"};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = kivo::bench::spawn_quietly(args, settings);
    Measured measured;
    if (pid == 0)
        return measured;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        measured.peak_bytes = std::max(measured.peak_bytes, high_water(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    measured.seconds = since(start);
    measured.completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return measured;
}

void BM_BuildOutputPeakMemory(benchmark::State& state) {
    const fs::path work =
        fs::temp_directory_path() / ("kivo-build-bench-" + std::to_string(::getpid()));
    const std::string bytes = std::to_string(output_mib << 20);
    Measured quiet, long_line, short_lines;
    for (auto _ : state) {
        quiet = build_peak(work, "true");
        long_line = build_peak(work, "head -c " + bytes + " /dev/zero | tr '\\0' a");
        short_lines = build_peak(work, "yes '" + std::string(short_line) + "' | head -c " + bytes);
    }
    fs::remove_all(work);
    if (!quiet.completed || !long_line.completed || !short_lines.completed) {
        state.SkipWithError("a build did not complete");
        return;
    }
    const auto line = [&](const char* name, const Measured& run) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "%-12s %4zu MiB of output  peak resident %7.1f MiB  (quiet build %5.1f "
                      "MiB)  %6.1f s",
                      name, output_mib, run.peak_bytes / mib, quiet.peak_bytes / mib, run.seconds);
        return std::string(text);
    };
    kivo::bench::ratio_lines()["long_line"] = line("long_line", long_line);
    kivo::bench::ratio_lines()["short_lines"] = line("short_lines", short_lines);
    state.counters["output_MiB"] = static_cast<double>(output_mib);
    state.counters["peak_quiet_MiB"] = quiet.peak_bytes / mib;
    state.counters["peak_long_line_MiB"] = long_line.peak_bytes / mib;
    state.counters["peak_short_lines_MiB"] = short_lines.peak_bytes / mib;
    state.counters["long_line_s"] = long_line.seconds;
    state.counters["short_lines_s"] = short_lines.seconds;
}

BENCHMARK(BM_BuildOutputPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

/// Takes `--output-mib=N` and `--launcher=PATH` out of the arguments; KIVO_BENCH_OUTPUT_MIB
/// also sets the size.
void read_options(int& argc, char** argv) {
    if (const char* env = std::getenv("KIVO_BENCH_OUTPUT_MIB"))
        output_mib = std::strtoul(env, nullptr, 10);
    constexpr std::string_view size_flag = "--output-mib=";
    constexpr std::string_view launcher_flag = "--launcher=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(size_flag))
            output_mib = std::strtoul(argv[i] + size_flag.size(), nullptr, 10);
        else if (arg.starts_with(launcher_flag))
            launcher = argv[i] + launcher_flag.size();
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    output_mib = std::max<std::size_t>(output_mib, 1);
}

}  // namespace

int main(int argc, char** argv) {
    read_options(argc, argv);
    return kivo::bench::run_benchmarks(argc, argv);
}
