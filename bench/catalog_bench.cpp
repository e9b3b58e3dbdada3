// The whole catalogue of 10,000 entries in 100 pages from a loopback registry, read through
// the registry client (requests, retries machinery, JSON decoding, cursor checks), next to
// the raw transfer of the very same 100 answers through the shared agent alone.

#include "../tests/support/http_server.hpp"
#include "kivo/http.hpp"
#include "kivo_client/registry.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int pages = 100;
constexpr int per_page = 100;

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

}  // namespace

BENCHMARK_MAIN();
