// The whole catalogue of 10,000 entries in 100 pages from a loopback registry, read through
// the registry client (requests, retries machinery, JSON decoding, cursor checks), next to
// the raw transfer of the very same 100 answers through the shared agent alone.
//
// And the peak memory of the shipped launcher reading a whole catalogue,
// `kivo-launcher action '{"op":"catalog"}'` with its answer going to /dev/null: a realistic
// catalogue of 100,000 games in 1,000 pages, next to hostile registries of 1,000 pages that
// each hold one entry with an 8 MiB title, the largest page the launcher takes, or such a
// page that the launcher has to parse in full (as many small objects as a page may hold
// values, with their members out of order, and a long string). The
// figure is the high-water mark of the launcher's resident memory (VmHWM, read from /proc
// while it runs). `--launcher=PATH` measures another
// build.

#include "../tests/support/http_server.hpp"
#include "kivo/http.hpp"
#include "kivo/protocol_limits.hpp"
#include "kivo_client/registry.hpp"
#include "tool_timing.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int pages = 100;
constexpr int per_page = 100;
std::string launcher = KIVO_LAUNCHER;

std::string project_name(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "studio-%03d/game-%05d", index / per_page, index);
    return name;
}

// The registry's pages by cursor ("" for the first), made once.
struct Catalogue {
    std::map<std::string, std::string> pages_by_cursor;
    std::size_t bytes = 0;

    Catalogue() {
        std::string cursor;
        for (int page = 0; page < pages; ++page) {
            nlohmann::json games = nlohmann::json::array();
            std::string last;
            for (int i = 0; i < per_page; ++i) {
                const int index = page * per_page + i;
                last = project_name(index);
                games.push_back(
                    {{"project", last},
                     {"version", "1." + std::to_string(index % 50) + ".0"},
                     {"metadata",
                      {{"title", "Game " + std::to_string(index)},
                       {"description", "A small game about lanes, birds and drift."},
                       {"controls", "Arrow keys"},
                       {"cover", "https://cdn.kivo.example/covers/" + last + ".png"}}}});
            }
            nlohmann::json body = {{"games", games}};
            // Cursors must rise: names are zero-padded so byte order follows the index.
            body["next"] = page + 1 < pages ? nlohmann::json(last) : nlohmann::json(nullptr);
            const std::string text = body.dump();
            bytes += text.size();
            pages_by_cursor[cursor] = text;
            cursor = last;
        }
    }
};

const Catalogue& catalogue() {
    static const Catalogue made;
    return made;
}

struct Registry {
    kivo::test::LoopbackServer loopback;
    Registry() {
        loopback.server.Get("/v2/games", [](const httplib::Request& req, httplib::Response& res) {
            const auto& by_cursor = catalogue().pages_by_cursor;
            const auto found = by_cursor.find(req.get_param_value("after"));
            if (found == by_cursor.end()) {
                res.status = 404;
                return;
            }
            res.set_content(found->second, "application/json");
        });
        // Headers and body go out in separate writes; without this, Nagle's algorithm and
        // the client's delayed acknowledgement add some 40 ms to every page.
        loopback.server.set_tcp_nodelay(true);
        loopback.start();
    }
};

Registry& registry() {
    static Registry running;
    return running;
}

void CatalogueThroughTheClient(benchmark::State& state) {
    const kivo::client::RegistryClient client(registry().loopback.base());
    for (auto _ : state) {
        auto entries = client.catalog();
        if (!entries || entries->size != pages * per_page) {
            state.SkipWithError("catalogue read failed");
            return;
        }
        benchmark::DoNotOptimize(entries);
    }
    state.counters["pages/s"] =
        benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * catalogue().bytes));
}

void SameBytesRawTransfer(benchmark::State& state) {
    const kivo::http::Agent agent;
    const std::string base = registry().loopback.base() + "/v2/games?limit=100&after=";
    for (auto _ : state) {
        for (const auto& [cursor, body] : catalogue().pages_by_cursor) {
            auto answer = agent.send({.url = base + cursor, .body_cap = kivo::http::json_cap});
            if (!answer || answer->body.size() != body.size()) {
                state.SkipWithError("raw transfer failed");
                return;
            }
        }
    }
    state.counters["pages/s"] =
        benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * catalogue().bytes));
}

BENCHMARK(CatalogueThroughTheClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SameBytesRawTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The catalogues whose reading the peak memory row measures.
enum class Shape { realistic, titles, largest_pages, parsed_pages };
constexpr int peak_pages = 1000;

// Page `page` (from 0) of the realistic catalogue of 100,000 games, and its last project.
std::string realistic_page(int page) {
    nlohmann::json games = nlohmann::json::array();
    std::string last;
    for (int i = 0; i < per_page; ++i) {
        const int index = page * per_page + i;
        char name[32];
        std::snprintf(name, sizeof name, "studio-%03d/game-%05d", index / per_page, index);
        last = name;
        games.push_back({{"project", last},
                         {"version", "1." + std::to_string(index % 50) + ".0"},
                         {"metadata",
                          {{"title", "Game " + std::to_string(index)},
                           {"description", "A small game about lanes, birds and drift."},
                           {"controls", "Arrow keys"},
                           {"cover", "https://cdn.kivo.example/covers/" + last + ".png"}}},
                         {"native", index % 3 == 0},
                         {"web", index % 3 != 0}});
    }
    nlohmann::json body = {{"games", games}};
    body["next"] = page + 1 < peak_pages ? nlohmann::json(last) : nlohmann::json(nullptr);
    return body.dump();
}

// Page `page` of a hostile registry: one entry or many, filling `bytes`, and a cursor above
// the last one; the last page names none.
std::string hostile_page(Shape shape, int page, std::size_t bytes) {
    char next[32];
    std::snprintf(next, sizeof next, "\"h/%08d\"", page + 1);
    const std::string tail =
        std::string("],\"next\":") + (page + 1 < peak_pages ? next : "null") + "}";
    std::string body = "{\"games\":[";
    const std::size_t room = bytes - body.size() - tail.size();
    if (shape == Shape::parsed_pages) {
        // Members out of order, so the launcher cannot pass them through and parses the
        // page: as many small objects as a page may hold values (four each, with their
        // commas), and a string
        // filling the rest.
        constexpr std::string_view item = "{\"b\":0,\"a\":0},";
        body += "{\"z\":[";
        for (std::size_t i = 0; i < (kivo::limits::catalogue_page_values - 16) / 4; ++i)
            body += item;
        body.back() = ']';
        body += ",\"y\":\"";
        body.append(bytes - body.size() - 2 - tail.size(), 'x');
        body += "\"}";
    } else {
        const std::string head = "{\"metadata\":{\"title\":\"";
        const std::string end = "\"},\"project\":\"h/h\"}";
        body += head;
        body.append(room - head.size() - end.size(), 'x');
        body += end;
    }
    return body + tail;
}

struct PeakRegistry {
    kivo::test::LoopbackServer loopback;
    std::atomic<Shape> shape = Shape::realistic;
    std::vector<std::string> realistic;
    std::map<std::string, int> realistic_page_of;

    PeakRegistry() {
        std::string cursor;
        for (int page = 0; page < peak_pages; ++page) {
            realistic.push_back(realistic_page(page));
            realistic_page_of[cursor] = page;
            char name[32];
            std::snprintf(name, sizeof name, "studio-%03d/game-%05d", page,
                          page * per_page + per_page - 1);
            cursor = name;
        }
        loopback.server.Get(
            "/v2/games", [this](const httplib::Request& req, httplib::Response& res) {
                const std::string after = req.get_param_value("after");
                const Shape now = shape;
                if (now == Shape::realistic) {
                    const auto found = realistic_page_of.find(after);
                    if (found == realistic_page_of.end()) {
                        res.status = 404;
                        return;
                    }
                    res.set_content(realistic[static_cast<std::size_t>(found->second)],
                                    "application/json");
                    return;
                }
                const int page = after.empty() ? 0 : std::atoi(after.c_str() + 2);
                // Just under the cap of any answer, or of a catalogue page where there is one.
                const std::size_t bytes = now == Shape::titles ? kivo::http::json_cap - 64
                                                               : kivo::limits::catalogue_page_bytes;
                res.set_content(hostile_page(now, page, bytes), "application/json");
            });
        loopback.server.set_tcp_nodelay(true);
        loopback.start();
    }
};

PeakRegistry& peak_registry() {
    static PeakRegistry running;
    return running;
}

struct Peak {
    double mib = 0;
    bool completed = false;
};

// VmHWM of a running process in MiB; 0 once it has ended.
double high_water_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::strtod(line.c_str() + 6, nullptr) / 1024;
    return 0;
}

// The launcher reading the catalogue of `shape`, with the high-water mark of its memory.
Peak catalogue_peak(Shape shape) {
    auto& registry = peak_registry();
    registry.shape = shape;
    const auto work = std::filesystem::temp_directory_path() /
                      ("kivo-catalog-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);
    const std::vector<std::string> args = {launcher, "action", R"({"op":"catalog"})"};
    const std::vector<std::string> settings = {
        "HOME=" + work.string(), "XDG_DATA_HOME=" + (work / "data").string(), "PATH=/usr/bin:/bin",
        "KIVO_LAUNCHER_REGISTRY=" + registry.loopback.base()};
    const pid_t pid = kivo::bench::spawn_quietly(args, settings);
    Peak peak;
    if (pid != 0) {
        // VmHWM of the launcher's own image: the resource usage that wait4 reports would
        // also count the image of this process, which the child starts from.
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            peak.mib = std::max(peak.mib, high_water_mib(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The realistic catalogue must be read; a hostile one must be refused.
        const bool read = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        peak.completed = WIFEXITED(status) && read == (shape == Shape::realistic);
    }
    std::filesystem::remove_all(work);
    return peak;
}

void BM_CataloguePeakMemory(benchmark::State& state) {
    Peak realistic, titles, largest, parsed;
    for (auto _ : state) {
        realistic = catalogue_peak(Shape::realistic);
        titles = catalogue_peak(Shape::titles);
        largest = catalogue_peak(Shape::largest_pages);
        parsed = catalogue_peak(Shape::parsed_pages);
    }
    if (!realistic.completed || !titles.completed || !largest.completed || !parsed.completed) {
        state.SkipWithError("a realistic catalogue was refused or a hostile one read");
        return;
    }
    state.counters["peak_realistic_MiB"] = realistic.mib;
    state.counters["peak_titles_MiB"] = titles.mib;
    state.counters["peak_largest_pages_MiB"] = largest.mib;
    state.counters["peak_parsed_pages_MiB"] = parsed.mib;
}

BENCHMARK(BM_CataloguePeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Takes `--launcher=PATH` out of the arguments.
void read_options(int& argc, char** argv) {
    constexpr std::string_view launcher_flag = "--launcher=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with(launcher_flag))
            launcher = argv[i] + launcher_flag.size();
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
    read_options(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
