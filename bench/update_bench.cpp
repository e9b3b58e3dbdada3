// The update check as the window runs it at start: every installed game's channel asked of a
// registry on loopback, a few requests at a time, and what each update would still fetch
// counted from the cache, without a byte of any archive.
//   * BM_UpdateCheck/LATENCY_MS: `check_updates` over 100 installed games (half of their new
//     releases incremental, in 16 pieces each), the registry answering each release
//     document after LATENCY_MS (0: loopback as it is; 20: a registry a continent away),
//     next to the same 100 release documents read one after another through the registry
//     client: what asking them without the parallel check would cost.
// Counters: ours_ms and anchor_ms (medians), updates (found, of 100), artifact_requests (must
// be 0; the run fails otherwise).
#include "../tests/support/channel_registry.hpp"

#include "kivo_app/app/updates.hpp"
#include "kivo_app/store/record_store.hpp"
#include "kivo_client/registry.hpp"
#include "tool_timing.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int games = 100;
constexpr int pieces = 16;

std::string name_of(int i) {
    return "bench/game-" + std::to_string(1000 + i);
}

// A home and data directory of their own, and 100 games installed at 1.0.0 whose stable
// channel offers 1.1.0.
struct Setup {
    fs::path dir;
    kivo::test::ChannelRegistry registry;

    Setup() {
        std::string pattern = (fs::temp_directory_path() / "kivo-update-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        dir = pattern;
        ::setenv("HOME", (dir / "home").c_str(), 1);
        fs::create_directories(dir / "home");
        for (int i = 0; i < games; ++i) {
            const auto project = name_of(i);
            kivo::test::install_package(kivo::Folders::from_environment(), registry.base(), project,
                                        "1.0.0");
            json native{{"digest", kivo::digest(project)}, {"size", 48 << 20}};
            if (i % 2 == 1) {
                json parts = json::array();
                for (int p = 0; p < pieces; ++p)
                    parts.push_back(
                        {{"digest", kivo::digest(project + std::to_string(p))}, {"size", 3 << 20}});
                native["parts"] = parts;
            }
            registry.publish(project, "stable",
                             kivo::test::release_document(project, "1.1.0", native));
        }
    }
    ~Setup() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_UpdateCheck(benchmark::State& state) {
    Setup& s = setup();
    const auto latency = std::chrono::milliseconds(state.range(0));
    s.registry.delay = latency;
    auto client = kivo::client::RegistryClient::from_base_url(s.registry.base());
    if (client)
        client = std::move(*client).with_folders(kivo::Folders::from_environment());
    auto store = kivo::app::RecordStore::open(s.dir / "data");
    if (!client || !store) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<double> ours;
    std::vector<double> anchor;
    std::size_t found = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto answer = kivo::app::check_updates(*client, *store);
        const double checked = kivo::bench::since(start);
        if (!answer || !(*answer)["failures"].empty()) {
            state.SkipWithError(answer ? answer->dump().c_str() : answer.error().render().c_str());
            break;
        }
        found = (*answer)["updates"].size();
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < games; ++i)
            if (!client->native_release(name_of(i), "stable")) {
                state.SkipWithError("a release read failed");
                break;
            }
        const double sequential = kivo::bench::since(start);
        state.SetIterationTime(checked);
        ours.push_back(checked);
        anchor.push_back(sequential);
    }
    if (s.registry.artifact_requests != 0)
        state.SkipWithError("the check asked for an artifact");
    state.counters["ours_ms"] = median(ours) * 1e3;
    state.counters["anchor_ms"] = median(anchor) * 1e3;
    state.counters["updates"] = static_cast<double>(found);
    state.counters["artifact_requests"] = s.registry.artifact_requests.load();
}

BENCHMARK(BM_UpdateCheck)
    ->Arg(0)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
    return kivo::bench::run_benchmarks(argc, argv);
}
