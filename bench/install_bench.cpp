// Digest, install and tree checksum next to the system tools on the same data:
//   * SHA-256 of a 64 MiB file, streamed, next to `sha256sum` of it;
//   * installing a gzip-compressed tar of many files in one Game.app bundle (about 64 MiB
//     compressed) next to `tar xzf` of it into a fresh directory;
//   * the tree checksum of a large tree (128 MiB by default; `--tree-mib=N` or
//     KIVO_BENCH_TREE_MIB raises it, up to 511) next to `find | xargs sha256sum`;
//   * the cost of progress reporting: the same install with and without an install-progress
//     meter whose reports are made into event objects as the launcher makes them (budget:
//     under 1 % of the install);
//   * the peak resident memory of a whole install (digest check, unpacking, tree checksum,
//     inventory) in a fresh process, for the archive above and for a small archive that
//     expands to 400 MiB, next to the archive and expanded sizes.
// Both sides start from the same files; the tools' times exclude starting a process. Each
// side's time is its best run.
// Ratios (x_…, tool time over ours) above 1 mean we are faster than the tool.
#include "../tests/support/app_archive.hpp"

#include "tool_timing.hpp"

#include "kivo/digest.hpp"
#include "kivo/gzip.hpp"
#include "kivo/launch.hpp"
#include "kivo/library.hpp"
#include "kivo/progress.hpp"
#include "kivo/unpack.hpp"

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using kivo::bench::report_ratio;
using kivo::bench::since;
using kivo::bench::tool_seconds;

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::size_t mib = 1 << 20;
constexpr std::size_t digest_bytes = 64 * mib;
constexpr std::size_t install_files = 512;
constexpr std::size_t install_file_size = 144 * 1024;  // 72 MiB of files, ~64 MiB gzipped
constexpr std::size_t tree_file_size = 256 * 1024;

std::size_t tree_mib = 128;

/// Mostly noise with a run of text every eighth 4 KiB page: compresses like shipped assets.
Bytes content(std::size_t size, std::uint64_t seed) {
    Bytes out(size);
    std::uint64_t x = (seed + 1) * 0x9e3779b97f4a7c15ULL;
    for (std::size_t at = 0; at < out.size(); at += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::uint64_t word = (at / 4096) % 8 == 0 ? 0x2065756c61762061ULL : x;  // "a value "
        std::memcpy(out.data() + at, &word, std::min<std::size_t>(8, out.size() - at));
    }
    return out;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

/// The path in single quotes for the shell (our temporary paths hold no quotes).
std::string quoted(const fs::path& path) {
    std::string out(1, '\'');
    out.append(path.native());
    out.push_back('\'');
    return out;
}

struct Fixture {
    fs::path dir;
    Bytes buffer;
    fs::path buffer_path;
    std::size_t tar_bytes = 0;
    Bytes package;
    fs::path package_path;
    fs::path tree;
    std::size_t tree_bytes = 0;
    std::size_t tree_files = 0;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "kivo-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        dir = pattern;

        buffer = content(digest_bytes, 7);
        buffer_path = dir / "buffer.bin";
        write_file(buffer_path, buffer);

        // A Linux package, as this machine's build would be: its executable at the root and
        // its assets beside it.
        auto tar = kivo::test::game_package();
        tar.directory("data/assets/");
        for (std::size_t i = 0; i < install_files; ++i) {
            const auto data = content(install_file_size, i);
            tar.file("data/assets/asset" + std::to_string(i),
                     std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        }
        const auto raw = tar.finish();
        tar_bytes = raw.size();
        package = *kivo::gzip::compress(raw, 6);
        package_path = dir / "package.tar.gz";
        write_file(package_path, package);

        // Files spread over directories, as an installed game's tree is.
        tree = dir / "tree";
        tree_files = tree_mib * mib / tree_file_size;
        for (std::size_t i = 0; i < tree_files; ++i) {
            const auto sub = tree / ("dir" + std::to_string(i / 64));
            fs::create_directories(sub);
            const auto data = content(tree_file_size, 1000 + i);
            write_file(sub / ("file" + std::to_string(i)), data);
            tree_bytes += data.size();
        }
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Digest(benchmark::State& state) {
    auto& f = fixture();
    double ours = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        // Streamed from the same file `sha256sum` reads, through a buffer of the tool's size.
        const auto start = std::chrono::steady_clock::now();
        std::ifstream in(f.buffer_path, std::ios::binary);
        kivo::Sha256 sum;
        std::vector<char> chunk(64 * 1024);
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
            sum.update(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
        auto hex = sum.finish();
        benchmark::DoNotOptimize(hex);
        ours = std::min(ours, since(start));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.buffer.size()));
    report_ratio(state, "x_sha256sum",
                 tool_seconds("sha256sum " + quoted(f.buffer_path) + " > /dev/null"), ours);
}

void BM_Install(benchmark::State& state) {
    auto& f = fixture();
    std::size_t run = 0;
    double ours = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        state.PauseTiming();
        const auto target = f.dir / ("install" + std::to_string(run++));
        state.ResumeTiming();
        // From the package file, as `tar xzf` starts.
        const auto start = std::chrono::steady_clock::now();
        auto bundle = kivo::unpack::install(kivo::bench::read_file(f.package_path), target);
        ours = std::min(ours, since(start));
        if (!bundle) {
            state.SkipWithError(("install failed: " + bundle.error().display()).c_str());
            break;
        }
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.tar_bytes));
    state.counters["archive_bytes"] = static_cast<double>(f.package.size());
    state.counters["tar_bytes"] = static_cast<double>(f.tar_bytes);
    const auto out = f.dir / "tar-out";
    report_ratio(state, "x_tar_xzf",
                 tool_seconds("tar xzf " + quoted(f.package_path) + " -C " + quoted(out),
                              "rm -rf " + quoted(out) + " && mkdir " + quoted(out)),
                 ours);
    fs::remove_all(out);
}

double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Installs the package into a fresh folder, with the meter or without, and returns the
// processor seconds it took on all threads: on a shared machine the wall clock mostly
// measures the neighbours.
double timed_install(Fixture& f, const fs::path& target, kivo::Progress* progress) {
    const auto archive = kivo::bench::read_file(f.package_path);
    const double start = process_cpu_seconds();
    auto bundle = kivo::unpack::install(archive, target, progress);
    const double took = process_cpu_seconds() - start;
    fs::remove_all(target);
    return bundle ? took : -1;
}

void BM_InstallProgressCost(benchmark::State& state) {
    auto& f = fixture();
    // Into memory where the system has it, so that the disk's own pace does not drown a
    // difference this small.
    std::error_code code;
    const fs::path place = fs::is_directory("/dev/shm", code) ? fs::path("/dev/shm") : f.dir;
    std::vector<double> with;
    std::vector<double> without;
    std::size_t reports = 0;
    std::size_t run = 0;
    for (auto _ : state) {
        kivo::Progress progress([&reports](const kivo::ProgressReport& report) {
            // What the launcher does with a report, short of the window's delivery.
            const nlohmann::json event{{"bytes_per_second", report.bytes_per_second},
                                       {"done", report.done},
                                       {"phase", kivo::phase_name(report.phase)},
                                       {"project", "bench/progress"},
                                       {"seconds_left", report.seconds_left
                                                            ? nlohmann::json(*report.seconds_left)
                                                            : nlohmann::json(nullptr)},
                                       {"total", report.total},
                                       {"version", "1.0.0"}};
            benchmark::DoNotOptimize(event.dump());
            ++reports;
        });
        // Alternating which goes first keeps a warmer cache from favouring one side.
        const bool metered_first = run % 2 == 0;
        const auto target = place / ("kivo-bench-progress-" + std::to_string(::getpid()));
        ++run;
        const double first = timed_install(f, target, metered_first ? &progress : nullptr);
        const double second = timed_install(f, target, metered_first ? nullptr : &progress);
        if (first < 0 || second < 0) {
            state.SkipWithError("install failed");
            return;
        }
        with.push_back(metered_first ? first : second);
        without.push_back(metered_first ? second : first);
    }
    // The least processor time of each side: what the work itself costs, with the least
    // disturbance from the neighbours' use of caches and memory.
    const double least_with = *std::min_element(with.begin(), with.end());
    const double least_without = *std::min_element(without.begin(), without.end());
    const double overhead = (least_with / least_without - 1) * 100;
    state.counters["overhead_pct"] = overhead;
    state.counters["reports_per_install"] =
        static_cast<double>(reports) / static_cast<double>(std::max<std::size_t>(run, 1));
    char line[200];
    std::snprintf(
        line, sizeof line,
        "%-16s with %8.2f ms  without %8.2f ms of CPU  overhead %+5.2f %%  (budget < 1 %%)",
        "progress_cost", least_with * 1e3, least_without * 1e3, overhead);
    kivo::bench::ratio_lines()["progress_cost"] = line;

    // The same question without the neighbours' noise: how many times an install calls the
    // meter (a meter that reports at every call counts them), times what one call costs.
    std::size_t calls = 0;
    {
        kivo::Progress counting([&calls](const kivo::ProgressReport&) { ++calls; },
                                std::chrono::milliseconds(0));
        timed_install(f, place / ("kivo-bench-calls-" + std::to_string(::getpid())), &counting);
    }
    constexpr int loops = 1'000'000;
    kivo::Progress idle([](const kivo::ProgressReport&) {});
    idle.begin(kivo::Phase::check, std::uint64_t{1} << 62);
    const double start = process_cpu_seconds();
    for (int i = 0; i < loops; ++i)
        idle.advance(128 * 1024);
    const double per_call = (process_cpu_seconds() - start) / loops;
    const double share = static_cast<double>(calls) * per_call / least_without * 100;
    state.counters["meter_calls"] = static_cast<double>(calls);
    state.counters["meter_share_pct"] = share;
    std::snprintf(line, sizeof line,
                  "%-16s %zu calls of %.0f ns each: %.3f %% of the install  (budget < 1 %%)",
                  "progress_calls", calls, per_call * 1e9, share);
    kivo::bench::ratio_lines()["progress_calls"] = line;
}

void BM_TreeChecksum(benchmark::State& state) {
    auto& f = fixture();
    double ours = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto sum = kivo::launch::app_tree_checksum(f.tree);
        ours = std::min(ours, since(start));
        if (!sum) {
            state.SkipWithError("tree checksum failed");
            break;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.tree_bytes));
    state.counters["tree_files"] = static_cast<double>(f.tree_files);
    report_ratio(state, "x_find_sha256sum",
                 tool_seconds("find " + quoted(f.tree) +
                              " -type f -print0 | xargs -0 sha256sum > /dev/null"),
                 ours);
    // The same hashing spread over every core, as the launch check does it: one batch of
    // files per core.
    const auto cores = static_cast<std::size_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    report_ratio(state, "x_find_xargs_P_openssl",
                 tool_seconds("find " + quoted(f.tree) + " -type f -print0 | xargs -0 -P" +
                              std::to_string(cores) + " -n " +
                              std::to_string((f.tree_files + cores - 1) / cores) +
                              " openssl dgst -sha256 > /dev/null"),
                 ours);
}

/// A gzip-compressed tar of few bytes that expands to `expanded_mib` MiB: files of zeros, each
/// starting with a little noise so that no two are alike.
Bytes expanding_archive(std::size_t expanded_mib, std::size_t& tar_bytes) {
    auto tar = kivo::test::game_package();
    for (std::size_t i = 0; i < expanded_mib / 4; ++i) {
        Bytes data(4 * mib, 0);
        const auto head = content(4096, 5000 + i);
        std::copy(head.begin(), head.end(), data.begin());
        tar.file("data/expanded" + std::to_string(i),
                 std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    const auto raw = tar.finish();
    tar_bytes = raw.size();
    return *kivo::gzip::compress(raw, 6);
}

/// Installs the archive in `archive_path` into a library under `home` and exits: the work of
/// the child process whose peak memory `install_peak` reports.
int install_once(const fs::path& archive_path, const fs::path& home) {
    std::ifstream in(archive_path, std::ios::binary);
    const Bytes archive((std::istreambuf_iterator<char>(in)), {});
    ::setenv("HOME", home.c_str(), 1);
    const auto release = kivo::test::release_of("bench/memory", "1.0.0", archive);
    auto library = kivo::library::Library::open(kivo::Folders::from_environment(),
                                                "https://registry.kivo.example");
    if (!library) {
        std::fprintf(stderr, "%s\n", library.error().display().c_str());
        return 1;
    }
    if (auto path = library->activate(release, archive, "stable", false); !path) {
        std::fprintf(stderr, "%s\n", path.error().display().c_str());
        return 1;
    }
    // The high-water mark of this program's own memory (rusage would also count the
    // parent's pages that the child held between fork and exec).
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            std::printf("%s\n", line.c_str() + 6);
    return 0;
}

/// Peak resident bytes of a fresh process of this program installing `archive_path`.
double install_peak(const fs::path& archive_path, const fs::path& home) {
    fs::create_directories(home);
    const std::string command = quoted(fs::read_symlink("/proc/self/exe")) + " --install-once " +
                                quoted(archive_path) + " " + quoted(home);
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr)
        return 0;
    unsigned long kib = 0;
    const bool read = std::fscanf(child, "%lu", &kib) == 1;
    return ::pclose(child) == 0 && read ? static_cast<double>(kib) * 1024 : 0;
}

void BM_InstallPeakMemory(benchmark::State& state) {
    auto& f = fixture();
    std::size_t expanded_tar = 0;
    const Bytes small = expanding_archive(400, expanded_tar);
    const fs::path small_path = f.dir / "expanding.tar.gz";
    write_file(small_path, small);
    double peak_large = 0;
    double peak_small = 0;
    std::size_t run = 0;
    for (auto _ : state) {
        const auto home = f.dir / ("peak-home" + std::to_string(run++));
        peak_large = std::max(peak_large, install_peak(f.package_path, home / "a"));
        peak_small = std::max(peak_small, install_peak(small_path, home / "b"));
        fs::remove_all(home);
    }
    // An install that failed measures nothing.
    if (peak_large == 0 || peak_small == 0) {
        state.SkipWithError("install failed");
        return;
    }
    const auto line = [](const char* name, double archive, double expanded, double peak) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "%-16s archive %7.1f MiB  expands to %6.1f MiB  peak resident %6.1f MiB"
                      "  (budget archive + 32 MiB: %6.1f MiB)",
                      name, archive / mib, expanded / mib, peak / mib, archive / mib + 32);
        return std::string(text);
    };
    kivo::bench::ratio_lines()["peak_large"] =
        line("peak_large", static_cast<double>(f.package.size()), static_cast<double>(f.tar_bytes),
             peak_large);
    kivo::bench::ratio_lines()["peak_small"] = line("peak_small", static_cast<double>(small.size()),
                                                    static_cast<double>(expanded_tar), peak_small);
    state.counters["peak_large_MiB"] = peak_large / mib;
    state.counters["peak_small_MiB"] = peak_small / mib;
}

BENCHMARK(BM_Digest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Install)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InstallProgressCost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);
BENCHMARK(BM_TreeChecksum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

/// Takes `--tree-mib=N` out of the arguments, else KIVO_BENCH_TREE_MIB; the tree must stay
/// under the checksum's 512 MiB limit.
void read_tree_size(int& argc, char** argv) {
    if (const char* env = std::getenv("KIVO_BENCH_TREE_MIB"))
        tree_mib = std::strtoul(env, nullptr, 10);
    constexpr std::string_view flag = "--tree-mib=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(flag))
            tree_mib = std::strtoul(argv[i] + flag.size(), nullptr, 10);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    tree_mib = std::clamp<std::size_t>(tree_mib, 1, 511);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--install-once")
        return install_once(argv[2], argv[3]);
    read_tree_size(argc, argv);
    return kivo::bench::run_benchmarks(argc, argv);
}
