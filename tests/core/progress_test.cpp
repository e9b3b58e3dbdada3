#include "../support/folders.hpp"
#include "kivo/digest.hpp"
#include "kivo/download.hpp"
#include "kivo/library.hpp"
#include "kivo/progress.hpp"

#include "../support/app_archive.hpp"
#include "../support/http_server.hpp"
#include "../support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kivo::Phase;
using kivo::Progress;
using kivo::ProgressReport;
using kivo::Release;
using kivo::test::ScopedEnv;
using kivo::test::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A game package of about 1 MiB that does not compress, packed as its registry serves it.
std::string game_archive() {
    auto tar = kivo::test::game_package();
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (int file = 0; file < 8; ++file) {
        std::string data(128 * 1024, '\0');
        for (auto& c : data) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        tar.file("data/noise" + std::to_string(file), data);
    }
    const auto packed = kivo::test::gzip(tar.finish());
    return {packed.begin(), packed.end()};
}

// A registry on loopback that sends one unsigned release's archive slowly, 32 KiB every
// 20 ms, and can drop the connection half way through a number of attempts.
class SlowRegistry {
  public:
    // The handlers refer to members of this object. loopback_ is declared last and so is destroyed
    // first, before the archive and the counters its handlers use.
    explicit SlowRegistry(std::string archive) : archive_(std::move(archive)) {
        loopback_.server.Get("/v2/slow/game/signing", [](const auto&, auto& response) {
            response.set_content(R"({"delegation":null,"legacy":true})", "application/json");
        });
        loopback_.server.Get("/v1/slow/game/artifact/1.0.0", [this](const auto&, auto& response) {
            // Decided once per request, not per chunk. The load keeps the counter from sinking
            // below zero: with drops at 1 the first request takes it to 0 and fails, and the
            // second sees 0 and is served whole.
            const bool drop = drops.load() > 0 && drops.fetch_sub(1) > 0;
            ++fetches;
            response.set_content_provider(
                archive_.size(), "application/octet-stream",
                [this, drop](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (drop && offset >= archive_.size() / 2)
                        return false;  // the connection goes down mid-body
                    std::this_thread::sleep_for(20ms);
                    // The last chunk is whatever remains, so the read never runs past the end of
                    // the archive.
                    const std::size_t length =
                        std::min<std::size_t>(32 * 1024, archive_.size() - offset);
                    return sink.write(archive_.data() + offset, length);
                });
        });
        loopback_.server.Post("/v2/slow/game/receipt", [](const auto&, auto& response) {
            response.set_content("{}", "application/json");
        });
        loopback_.start();
    }

    [[nodiscard]] std::string base() const { return loopback_.base(); }

    std::atomic<int> drops{0};
    std::atomic<int> fetches{0};

  private:
    std::string archive_;
    kivo::test::LoopbackServer loopback_;
};

struct Seen {
    Clock::time_point at;
    ProgressReport report;
};

// Every report with the time it came, and the meter of one install that feeds it.
struct Recorder {
    // Guards seen while reports arrive. phases() and the tests read the list without it, so they
    // must wait until the call being measured has returned.
    std::mutex mutex;
    std::vector<Seen> seen;
    // The callback holds a pointer to this Recorder, so the object must stay where it was built;
    // the mutex already rules out copying it. The list and the mutex are declared first and exist
    // before the meter can call.
    Progress progress{[this](const ProgressReport& report) {
        std::lock_guard lock(mutex);
        seen.push_back({Clock::now(), report});
    }};

    // Folds neighbouring reports of one phase into a single entry. Download, download, verify
    // gives download, verify, but a phase that came back later would be listed twice and fail the
    // comparison.
    std::vector<Phase> phases() {
        std::vector<Phase> order;
        for (const auto& [at, report] : seen)
            if (order.empty() || order.back() != report.phase)
                order.push_back(report.phase);
        return order;
    }
};

class InstallProgress : public ::testing::Test {
  protected:
    // Members are initialised in this order and depend on it: HOME needs the directory, the
    // registry needs the archive, and the release takes its digest and size from the same archive
    // that the registry serves.
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    std::string archive = game_archive();
    SlowRegistry registry{archive};
    kivo::http::Agent agent;
    Release release = [this] {
        Release made;
        made.schema = 1;
        made.project = "slow/game";
        made.version = "1.0.0";
        made.digest = kivo::digest(archive);
        made.size = archive.size();
        return made;
    }();

    kivo::Result<std::vector<std::uint8_t>> download(Progress& progress) {
        return kivo::download_native(agent, kivo::test::home_folders(), registry.base(), release,
                                     std::nullopt, &progress);
    }
};

// Within each phase: one total, `done` never above it and never going back.
void expect_steady_phases(const std::vector<Seen>& seen) {
    // Compares neighbours, so a list of no or one report passes. When the phase changes, the count
    // may start again and the total may differ.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const auto& before = seen[i - 1].report;
        const auto& now = seen[i].report;
        EXPECT_LE(now.done, now.total) << i;
        if (before.phase != now.phase)
            continue;
        EXPECT_EQ(now.total, before.total) << i;
        EXPECT_GE(now.done, before.done) << i;
    }
}

TEST_F(InstallProgress, AThrottledInstallReportsEveryPhaseInOrderAtMostTenTimesASecond) {
    Recorder recorder;
    const auto bytes = download(recorder.progress);
    ASSERT_TRUE(bytes) << bytes.error().display();
    auto library = kivo::library::Library::open(kivo::test::home_folders(), registry.base());
    ASSERT_TRUE(library);
    const auto bundle = library->activate(release, *bytes, "stable", false, &recorder.progress);
    ASSERT_TRUE(bundle) << bundle.error().display();

    const auto& seen = recorder.seen;
    EXPECT_EQ(recorder.phases(),
              (std::vector{Phase::download, Phase::verify, Phase::unpack, Phase::check}));
    expect_steady_phases(seen);
    std::size_t downloading = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& report = seen[i].report;
        const bool last_of_phase = i + 1 == seen.size() || seen[i + 1].report.phase != report.phase;
        if (last_of_phase) {
            EXPECT_EQ(report.done, report.total) << kivo::phase_name(report.phase);
            continue;
        }
        // Only a phase's last report may follow another sooner than the interval.
        if (i > 0) {
            EXPECT_GE(seen[i].at - seen[i - 1].at, 95ms) << i;
        }
        if (report.phase == Phase::download) {
            ++downloading;
            EXPECT_EQ(report.total, archive.size());
            // The server's pace is about 1.6 MB/s; the meter sees no more than that.
            EXPECT_LT(report.bytes_per_second, 2.5e6);
            // Time left is unknown only until the first bytes have come.
            if (report.done == 0) {
                EXPECT_FALSE(report.seconds_left);
            } else {
                EXPECT_GT(report.bytes_per_second, 0);
                ASSERT_TRUE(report.seconds_left);
                EXPECT_GT(*report.seconds_left, 0);
            }
        }
    }
    EXPECT_GE(downloading, 3u) << "a download of about 0.7 s reports along the way";
    // Time left covers the phases after the current one, and nothing is left at the end.
    ASSERT_TRUE(seen.back().report.seconds_left);
    EXPECT_EQ(*seen.back().report.seconds_left, 0);
    EXPECT_EQ(seen.back().report.phase, Phase::check);
}

TEST_F(InstallProgress, AConnectionDroppedOnEveryAttemptFailsAsBeforeAndNeverCountsBackwards) {
    // One drop for each of the three attempts, so none can finish and no report may reach the
    // total.
    registry.drops = 3;
    Recorder recorder;
    const auto failed = download(recorder.progress);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<kivo::Error::Http>()) << failed.error().display();
    EXPECT_EQ(registry.fetches, 3) << "dropped transfers are tried three times in all";
    expect_steady_phases(recorder.seen);
    for (const auto& [at, report] : recorder.seen) {
        EXPECT_EQ(report.phase, Phase::download);
        EXPECT_LT(report.done, report.total);
    }
}

TEST_F(InstallProgress, ARetryAfterADropCountsOnFromWhereTheFailedAttemptGot) {
    registry.drops = 1;
    Recorder recorder;
    const auto bytes = download(recorder.progress);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(registry.fetches, 2);
    expect_steady_phases(recorder.seen);
    // Download is listed once, so the retry did not leave the phase and enter it again.
    EXPECT_EQ(recorder.phases(), (std::vector{Phase::download, Phase::verify}));
}

TEST_F(InstallProgress, ACachedArchiveSkipsStraightToItsUnpacking) {
    Recorder first;
    ASSERT_TRUE(download(first.progress));
    Recorder again;
    const auto bytes = download(again.progress);
    ASSERT_TRUE(bytes);
    // The second download made no request. It still reports a completed download phase, in one
    // step, before going on to verify.
    EXPECT_EQ(registry.fetches, 1);
    ASSERT_EQ(again.seen.size(), 2u);
    EXPECT_EQ(again.seen[0].report.phase, Phase::download);
    EXPECT_EQ(again.seen[0].report.done, archive.size());
    EXPECT_EQ(again.seen[0].report.bytes_per_second, 0) << "nothing was transferred";
    EXPECT_EQ(again.seen[1].report.phase, Phase::verify);
    // Unpacking and the checksum are still to come, estimated from the measured hashing.
    ASSERT_TRUE(again.seen[1].report.seconds_left);
    EXPECT_GT(*again.seen[1].report.seconds_left, 0);
}

TEST(Progress, CountsFromManyThreadsAtOnceAndReportsTheWholeOnce) {
    std::mutex mutex;
    std::vector<ProgressReport> reports;
    // The interval of 0 ms switches the throttling off, so the order of reports is tested under
    // the heaviest load.
    Progress progress(
        [&](const ProgressReport& report) {
            std::lock_guard lock(mutex);
            reports.push_back(report);
        },
        0ms);
    progress.begin(Phase::check, 8 * 10'000);
    {
        // The jthreads join when the vector goes out of scope at the end of this block. All 80,000
        // advances are therefore counted before finish() is called.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 10'000; ++i)
                    progress.advance(1);
            });
    }
    progress.finish();
    ASSERT_FALSE(reports.empty());
    // The counts may not fall from one report to the next, so counting and reporting have to agree
    // on one order across the threads.
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i].done, reports[i - 1].done);
    EXPECT_EQ(reports.back().done, 80'000u);
    EXPECT_EQ(reports.back().total, 80'000u);
}

// A download paced by a limit arrives in bursts: 200 KB in one tenth of a second, nothing in
// the next, about 1 MB/s in all. The time left read from each interval's own rate swings
// between half and infinity; past the first two seconds, the smoothed rate's moves by less than
// a tenth from one report to the next and settles on the true figure.
TEST(SmoothedRate, KeepsTheTimeLeftOfABurstyDownloadSteady) {
    kivo::SmoothedRate rate;
    EXPECT_EQ(rate.add(0, 0.5), 0) << "waiting for the first bytes is not a rate";
    const double total = 40e6;
    double done = 0;
    double earlier_left = 0;
    for (int step = 0; step < 200; ++step) {
        const double bytes = step % 2 == 0 ? 200e3 : 0;
        done += bytes;
        const double average = rate.add(bytes, 0.1);
        ASSERT_GT(average, 0);
        const double left = (total - done) / average;
        if (step > 20) {
            EXPECT_LT(left, earlier_left * 1.1) << "step " << step;
            EXPECT_GT(left, earlier_left * 0.9) << "step " << step;
        }
        earlier_left = left;
    }
    EXPECT_NEAR(rate.value(), 1e6, 0.05e6);
    // A lasting change of pace shows within a few seconds.
    for (int step = 0; step < 100; ++step)
        rate.add(50e3, 0.1);
    EXPECT_NEAR(rate.value(), 500e3, 50e3);
    rate.reset();
    EXPECT_EQ(rate.value(), 0);
}

}  // namespace
