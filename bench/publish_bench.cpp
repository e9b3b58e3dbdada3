// Publishing to a real development registry on loopback, next to the raw transfer of the very
// same blobs and manifest to the same registry through the shared agent alone:
//   * a 64 MiB native package published incrementally and signed;
//   * a web build of 1,000 files of 32 KiB.
// Each publication is planned first, as both front ends do (each file read once: the package
// checked, gunzipped, cut into level-1 fragments, hashed and signed; the 64 MiB archive waits
// in the plan's temporary file, the web files in memory), and then published from the plan
// (the registry's reads, the package's file looked at again, every blob and the manifest
// sent): that is the timed part. plan_ms is the plan's time, raw_ms the raw transfer's, x_raw
// our time over it (1 would mean no overhead at all) and x_raw_with_plan the plan and the
// publication over it; peak_rss_mib is the process's peak resident memory so far.
#include "../tests/support/app_archive.hpp"
#include "../tests/support/files.hpp"
#include "../tests/support/seeded_registry.hpp"
#include "../tests/support/temp_dir.hpp"

#include "kivo/digest.hpp"
#include "kivo/publish.hpp"
#include "kivo/signing.hpp"
#include "kivo/url.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace publish = kivo::publish;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t mib = 1 << 20;

double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

// The registry, a publisher key, and the two publications' inputs, made once.
struct Fixture {
    kivo::test::TempDir dir;
    std::unique_ptr<kivo::test::SeededRegistry> registry;
    std::string key;
    kivo::http::Agent agent;
    publish::Publish native, web;

    Fixture() {
        registry = std::make_unique<kivo::test::SeededRegistry>(KIVO_DEVREGISTRY);
        const auto answer = agent.send({.method = kivo::http::Method::Post,
                                        .url = registry->base() + "/v2/publishers/bench/signup"});
        key = nlohmann::json::parse(answer.value().body)["token"].get<std::string>();

        const auto root = kivo::signing::KeyPair::generate().value();
        const auto release = kivo::signing::KeyPair::generate().value();
        (void)kivo::signing::write_key_file(dir / "release.der", release);
        (void)kivo::signing::write_delegation_file(
            dir / "delegation.json",
            kivo::signing::delegate(root, "bench/native", 1, release.public_hex()).value());
        // 62 files of 1 MiB of noise: a package just under 64 MiB, as cut it stays under too.
        auto tar = kivo::test::game_bundle("Bench.app");
        for (int i = 0; i < 62; ++i) {
            const auto bytes = kivo::test::noise(mib, static_cast<std::uint64_t>(i));
            tar.file("Bench.app/Contents/Resources/asset" + std::to_string(i),
                     {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        }
        kivo::test::write_bytes(dir / "bench.tar.gz", kivo::test::gzip(tar.finish()));
        native.project = "bench/native";
        native.version = "1.0.0";
        native.native_target = {{"macos-aarch64", dir / "bench.tar.gz"}};
        native.incremental = true;
        native.signing_key = dir / "release.der";
        native.delegation = dir / "delegation.json";

        kivo::test::write_text(dir / "web/index.html", "<canvas>");
        for (int i = 1; i < 1000; ++i)
            kivo::test::write_bytes(dir / "web" / ("f" + std::to_string(i / 100)) /
                                        ("asset" + std::to_string(i)),
                                    kivo::test::noise(32 * 1024, 1000 + static_cast<unsigned>(i)));
        web.project = "bench/web";
        web.version = "1.0.0";
        web.web_dir = dir / "web";
    }

    std::string prefix(const publish::Publish& options) const {
        return kivo::url::project_base(registry->base(), options.project);
    }
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

using Clock = std::chrono::steady_clock;

// The blobs a publication sends, in order, and its manifest: found by a dry run.
struct Plan {
    std::vector<std::pair<std::string, Bytes>> blobs;
    std::string manifest;
};

kivo::Result<Plan> plan(const publish::Publish& options) {
    Plan made;
    std::map<std::string, bool> seen;
    made.manifest = KIVO_TRY(publish::release_manifest(
        options,
        [&](std::span<const std::uint8_t> bytes) -> kivo::Result<kivo::incremental::Uploaded> {
            const auto digest = kivo::digest(bytes);
            if (seen.emplace(digest, true).second)
                made.blobs.emplace_back(digest, Bytes(bytes.begin(), bytes.end()));
            return kivo::incremental::Uploaded{digest, bytes.size()};
        }));
    return made;
}

// The same blobs and manifest PUT one after another through the agent, nothing else.
kivo::Result<void> raw_transfer(const Fixture& f, const publish::Publish& options,
                                const Plan& planned) {
    const std::vector<std::pair<std::string, std::string>> auth{
        {"Authorization", "Bearer " + f.key}};
    for (const auto& [digest, bytes] : planned.blobs)
        KIVO_TRY(f.agent.send({.method = kivo::http::Method::Put,
                               .url = f.prefix(options) + "/blob/" + digest,
                               .headers = auth,
                               .body_bytes = bytes}));
    KIVO_TRY(f.agent.send({.method = kivo::http::Method::Put,
                           .url = f.prefix(options) + "/release/" + options.version,
                           .headers = auth,
                           .body = planned.manifest}));
    return {};
}

// Each iteration plans and publishes (the publication is the timed part) and then sends the
// same bytes raw. The package is checked in the plan's read, as both front ends check it.
void publish_next_to_raw(benchmark::State& state, const publish::Publish& options) {
    std::map<std::string, publish::PackageCheck> checks;
    for (const auto& [key, path] : options.native_target)
        checks.emplace(key, publish::PackageCheck{key, path.filename().string()});
    auto& f = fixture();
    const auto planned = plan(options);
    if (!planned) {
        state.SkipWithError(planned.error().display().c_str());
        return;
    }
    // Once untimed, so both sides find every blob stored and the registry's first-time
    // writes (each flushed to disk) weigh on neither.
    if (auto warm = raw_transfer(f, options, *planned); !warm) {
        state.SkipWithError(warm.error().display().c_str());
        return;
    }
    std::uint64_t sent = 0;
    double planning = 0, ours = 0, raw = 0;
    // Publishing asks the registry first and refuses a version it already holds, so each
    // iteration publishes a version of its own; the raw side resends the planned release,
    // which the registry takes again as a retry. The count outlives this call, since the
    // framework calls it again to settle the number of iterations.
    static int published_versions = 0;
    for (auto _ : state) {
        auto fresh = options;
        fresh.version = "2.0." + std::to_string(++published_versions);
        const auto planned_at = Clock::now();
        auto release = publish::plan_release(fresh, checks);
        if (!release) {
            state.SkipWithError(release.error().error.display().c_str());
            return;
        }
        const auto start = Clock::now();
        const auto published = publish::publish_release(*release, f.agent, f.prefix(options), f.key,
                                                        [&](std::uint64_t n) { sent = n; });
        const auto middle = Clock::now();
        const auto copied = raw_transfer(f, options, *planned);
        const auto end = Clock::now();
        if (!published || !copied) {
            state.SkipWithError((published ? copied.error() : published.error()).display().c_str());
            return;
        }
        planning += std::chrono::duration<double>(start - planned_at).count();
        ours += std::chrono::duration<double>(middle - start).count();
        raw += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * state.iterations()));
    state.counters["raw_ms"] = raw * 1000 / static_cast<double>(state.iterations());
    state.counters["plan_ms"] = planning * 1000 / static_cast<double>(state.iterations());
    state.counters["x_raw"] = raw > 0 ? ours / raw : 0;
    state.counters["x_raw_with_plan"] = raw > 0 ? (planning + ours) / raw : 0;
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_PublishIncrementalPackage64MiB(benchmark::State& state) {
    publish_next_to_raw(state, fixture().native);
}
void BM_PublishWebBuild1000Files(benchmark::State& state) {
    publish_next_to_raw(state, fixture().web);
}

// A publication takes most of a second: one alone swings with the registry's disk and the
// neighbours, so each side's figure is the mean of several, taken in turn.
BENCHMARK(BM_PublishIncrementalPackage64MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3.0);
BENCHMARK(BM_PublishWebBuild1000Files)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
