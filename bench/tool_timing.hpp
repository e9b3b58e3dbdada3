#pragma once

// Timing a system tool next to our code so that both sides do the same work: the tool's
// time has the cost of starting a process through the shell taken off, and our side starts
// from the same file, in the page cache like the tool's, that the tool reads.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace kivo::bench {

/// Starts `args` (the program by path first) with this environment only and every standard
/// stream on /dev/null; its pid, or 0 when it could not start.
inline pid_t spawn_quietly(const std::vector<std::string>& args,
                           const std::vector<std::string>& environment) {
    std::vector<char*> argv, envp;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (const auto& setting : environment)
        envp.push_back(const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : 0;
}

/// Seconds since `start`.
inline double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Seconds `command` takes through the shell, best of `runs`; `setup` runs untimed before
/// each run. 0 when either fails.
inline double shell_seconds(const std::string& command, const std::string& setup = {},
                            int runs = 3) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        if (!setup.empty() && std::system(setup.c_str()) != 0)
            return 0;
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0)
            return 0;
        best = std::min(best, since(start));
    }
    return best;
}

/// What starting a process that does nothing costs through the shell, as a tool is started
/// (a shell, then the program): `sh -c true`, best of 20, measured once.
inline double process_start_seconds() {
    static const double cost = shell_seconds("sh -c true", {}, 20);
    return cost;
}

/// Seconds of work the system tool `command` does, best of three: its time through the
/// shell less the cost of starting an empty process. 0 when it fails, which shows as a
/// ratio of 0; never below a microsecond otherwise.
inline double tool_seconds(const std::string& command, const std::string& setup = {}) {
    const double total = shell_seconds(command, setup);
    if (total == 0)
        return 0;
    return std::max(total - process_start_seconds(), 1e-6);
}

/// A file mapped read-only, as a tool that seeks through it reads only the pages it visits.
class MappedFile {
  public:
    explicit MappedFile(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0)
            std::abort();
        size_ = static_cast<std::size_t>(info.st_size);
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (data_ == MAP_FAILED)
            std::abort();
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() { ::munmap(data_, size_); }

    [[nodiscard]] std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(data_), size_};
    }

  private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

/// The whole file, read as a tool reads its input.
inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    const MappedFile mapped(path);
    const auto bytes = mapped.bytes();
    return {bytes.begin(), bytes.end()};
}

/// The last ratio line of each benchmark, printed by `print_ratios` once all have run.
inline std::map<std::string, std::string>& ratio_lines() {
    static std::map<std::string, std::string> lines;
    return lines;
}

/// Reports the tool's time over ours (seconds per run each) as the plain counter `name`, and
/// ours as "best_ms". Ours is the best of the timed runs, as the tool's is the best of three:
/// a busy neighbour only ever adds time, to either side.
inline void report_ratio(benchmark::State& state, const char* name, double tool, double ours) {
    const double ratio = ours > 0 ? tool / ours : 0.0;
    state.counters[name] = ratio;
    state.counters["best_ms"] = ours * 1e3;
    char line[200];
    std::snprintf(line, sizeof line, "%-16s ours %8.2f ms  tool %8.2f ms  ratio %6.2f", name,
                  ours * 1e3, tool * 1e3, ratio);
    ratio_lines()[name] = line;
}

/// Prints every ratio reported, with the process start taken off the tools' times.
inline void print_ratios() {
    std::printf("\nTool time over ours (above 1: we are faster); tool times exclude a process "
                "start of %.2f ms:\n",
                process_start_seconds() * 1e3);
    for (const auto& [name, line] : ratio_lines())
        std::printf("  %s\n", line.c_str());
}

/// Runs the benchmarks named on the command line, then prints the ratios.
inline int run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_ratios();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kivo::bench
