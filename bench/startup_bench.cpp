// The launcher's headless front end as a user meets it: whole processes, timed from their start
// to their exit, each next to an anchor started the same way, in turn (ours, anchor, ours,
// anchor, …) so that a drift in the machine's speed hits both alike:
//   * BM_HeadlessStart: `kivo-launcher action '{"op":"library"}'` on an empty library next to
//     `kivo --version`: what starting the launcher costs before it does any work;
//   * BM_LaunchCheck: `kivo-launcher action '{"op":"play_local",…}'` of an installed game of
//     496 MiB in 126 files (the tree is re-hashed before the game starts) next to
//     `find | xargs -P<cores> openssl dgst -sha256` of the same tree, one batch per core;
//   * BM_ConfinedStart: `play_local` of a small game from the press to the game's first line
//     in its log, in its sandbox next to the same play with the sandbox turned off.
// Figures are medians over the runs (ours_ms, anchor_ms); the x_… counter is the anchor's
// median over ours (above 1: we are faster).
#include "../tests/support/app_archive.hpp"

#include "tool_timing.hpp"

#include "kivo/digest.hpp"
#include "kivo/gzip.hpp"
#include "kivo/library.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kivo::bench::report_ratio;
using kivo::bench::since;

constexpr std::size_t mib = 1 << 20;
// With the package's executable and README: 126 files, 496 MiB.
constexpr std::size_t asset_files = 124;
constexpr std::size_t asset_size = 4 * mib;
constexpr const char* project = "bench/launch";
// A development registry's address: the actions timed here never contact it.
constexpr const char* registry = "http://127.0.0.1:9";

using Command = std::vector<std::string>;

/// Mostly noise with a run of text every eighth 4 KiB page, as shipped assets are.
std::vector<std::uint8_t> content(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint64_t x = (seed + 1) * 0x9e3779b97f4a7c15ULL;
    for (std::size_t at = 0; at < out.size(); at += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::uint64_t word = (at / 4096) % 8 == 0 ? 0x2065756c61762061ULL : x;
        std::memcpy(out.data() + at, &word, std::min<std::size_t>(8, out.size() - at));
    }
    return out;
}

// A home of their own for the launchers started here and the library made below.
struct Home {
    fs::path dir;
    fs::path errors;

    Home() {
        std::string pattern = (fs::temp_directory_path() / "kivo-startup-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        dir = pattern;
        errors = dir / "stderr.txt";
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("KIVO_LAUNCHER_REGISTRY", registry, 1);
        fs::create_directories(dir / "home");
    }
    ~Home() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Home& home() {
    static Home h;
    return h;
}

/// The installed game, a Linux package put in place as an install does: its executable and one
/// more small file at the root, the assets beside them.
fs::path installed_game() {
    home();
    auto tar = kivo::test::TarBuilder()
                   .file("game", "#!/bin/sh\nexit 0\n", 0755)
                   .file("README", "A game of many assets.\n");
    tar.directory("assets/");
    for (std::size_t i = 0; i < asset_files; ++i) {
        const auto data = content(asset_size, i);
        tar.file("assets/asset" + std::to_string(i),
                 std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    auto package = kivo::gzip::compress(tar.finish(), 1);
    if (!package)
        std::abort();
    const auto release = kivo::test::release_of(project, "1.0.0", *package);
    auto library = kivo::library::Library::open(kivo::Folders::from_environment(), registry);
    if (!library)
        std::abort();
    auto installed = library->activate(release, *package, "stable", false);
    if (!installed) {
        std::cerr << installed.error().display() << '\n';
        std::abort();
    }
    return installed->installed.path;
}

/// Starts `command` with null input, its output into `output` (a descriptor, or -1 for
/// /dev/null) and its errors into the home's errors file; 0 when it could not start.
pid_t spawn(const Command& command, int output = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output < 0)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_addopen(&actions, 2, home().errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const auto& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int started = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? child : 0;
}

/// Seconds from starting `command` to its exit; below 0 when it fails (its stderr is kept in
/// the home's errors file).
double run_seconds(const Command& command) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = spawn(command);
    if (child == 0)
        return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    const double seconds = since(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs `ours` and `anchor` in turn, one of each an iteration, each giving its seconds (below
// 0 when it failed); times ours, and keeps both medians as "ours_ms" and "anchor_ms", which
// it also answers in seconds.
std::pair<double, double> in_turn(benchmark::State& state, const std::function<double()>& ours,
                                  const std::function<double()>& anchor) {
    std::vector<double> our_runs;
    std::vector<double> anchor_runs;
    for (auto _ : state) {
        const double a = ours();
        const double b = anchor();
        if (a < 0 || b < 0) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(a);
        our_runs.push_back(a);
        anchor_runs.push_back(b);
    }
    state.counters["ours_ms"] = median(our_runs) * 1e3;
    state.counters["anchor_ms"] = median(anchor_runs) * 1e3;
    return {median(our_runs), median(anchor_runs)};
}

void paired(benchmark::State& state, const Command& ours, const Command& anchor,
            const char* counter) {
    // One untimed run of each: the files they read are in the page cache for both.
    if (run_seconds(ours) < 0 || run_seconds(anchor) < 0) {
        std::ifstream in(home().errors);
        std::stringstream text;
        text << in.rdbuf();
        state.SkipWithError(("a command failed: " + text.str()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    const auto [a, b] = in_turn(
        state, [&] { return run_seconds(ours); }, [&] { return run_seconds(anchor); });
    report_ratio(state, counter, b, a);
}

void BM_HeadlessStart(benchmark::State& state) {
    home();
    paired(state, {KIVO_LAUNCHER, "action", R"({"op":"library"})"}, {KIVO_CLI, "--version"},
           "x_kivo_version");
}

void BM_LaunchCheck(benchmark::State& state) {
    static const fs::path root = installed_game();
    const auto cores = static_cast<std::size_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    const std::size_t files = asset_files + 2;
    const std::string anchor =
        "find '" + root.string() + "' -type f -print0 | xargs -0 -P" + std::to_string(cores) +
        " -n " + std::to_string((files + cores - 1) / cores) + " openssl dgst -sha256 > /dev/null";
    paired(state,
           {KIVO_LAUNCHER, "action",
            std::string(R"({"op":"play_local","project":")") + project + R"("})"},
           {"/bin/sh", "-c", anchor}, "x_find_xargs_P_openssl");
    state.counters["tree_files"] = static_cast<double>(files);
    state.counters["tree_MiB"] = static_cast<double>(asset_files * asset_size) / mib;
}

// A small installed game whose first act is to print "started".
void install_small_game(const char* name) {
    auto tar = kivo::test::game_package("#!/bin/sh\necho started\nsleep 0.2\n");
    auto package = kivo::gzip::compress(tar.finish(), 1);
    if (!package)
        std::abort();
    const auto release = kivo::test::release_of(name, "1.0.0", *package);
    auto library = kivo::library::Library::open(kivo::Folders::from_environment(), registry);
    if (!library || !library->activate(release, *package, "stable", false))
        std::abort();
}

/// Seconds from starting `play_local` of `name` to the game's first line in its log: the
/// press of Play to the game's own process running. Below 0 when it fails.
double seconds_to_game(const char* name) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    const std::string action = std::string(R"({"op":"play_local","project":")") + name + R"("})";
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = spawn({KIVO_LAUNCHER, "action", action}, out[1]);
    ::close(out[1]);
    if (child == 0) {
        ::close(out[0]);
        return -1;
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    const auto at = answer.find(R"("log":")");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos)
        return -1;
    const std::string log = answer.substr(at + 7, answer.find('"', at + 7) - at - 7);
    // The game's output reaches its log through the supervisor as it is printed.
    for (int polls = 0; polls < 200000; ++polls) {
        std::ifstream in(log);
        std::string line;
        if (std::getline(in, line) && line == "started")
            return since(start);
        ::usleep(50);
    }
    return -1;
}

void set_sandbox(const char* name, bool on) {
    const std::string action = std::string(R"({"op":"game_settings","project":")") + name +
                               R"(","sandbox":)" + (on ? "true" : "false") + "}";
    if (run_seconds({KIVO_LAUNCHER, "action", action}) < 0)
        std::abort();
}

// Play of a small game from the press to its process running, confined against the same
// start without the sandbox, in turn.
void BM_ConfinedStart(benchmark::State& state) {
    constexpr const char* name = "bench/confined";
    home();
    install_small_game(name);
    const auto [confined, unconfined] = in_turn(
        state,
        [] {
            set_sandbox(name, true);
            return seconds_to_game(name);
        },
        [] {
            set_sandbox(name, false);
            return seconds_to_game(name);
        });
    state.counters["extra_ms"] = (confined - unconfined) * 1e3;
}

BENCHMARK(BM_HeadlessStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(41);
BENCHMARK(BM_ConfinedStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);
BENCHMARK(BM_LaunchCheck)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
    return kivo::bench::run_benchmarks(argc, argv);
}
