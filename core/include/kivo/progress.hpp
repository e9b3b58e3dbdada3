#pragma once

#include "kivo/cancel.hpp"
#include "kivo/error.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// How far an install has come, measured where the work happens (the download, the digest
// check, the unpacking and the tree checksum) and handed to a listener at most every
// `interval`, plus once at the end of every phase. The core calls it through a pointer that
// may be null; the launcher turns reports into events. Because it already reaches every phase,
// it also carries what the launcher controls while the install runs: its cancellation and the
// download limit.
namespace kivo {

/// The steps of an install, in the order they run. Each counts bytes.
enum class Phase : std::uint8_t { download, verify, unpack, check };

/// "download", "verify", "unpack" or "check".
[[nodiscard]] std::string_view phase_name(Phase phase) noexcept;

/// One report of a phase.
struct ProgressReport {
    Phase phase = Phase::download;
    /// Never above `total`, and never lower than in an earlier report of the same phase.
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    /// The rate of the last few seconds (`SmoothedRate`); bytes served from the cache do not
    /// count. A phase's last report gives the rate measured over the whole phase.
    double bytes_per_second = 0;
    /// The current phase's rest at its rate plus the phases still expected at theirs
    /// (measured, or borrowed from a measured local phase); none while nothing is measured.
    std::optional<double> seconds_left;
};

/// A transfer rate that follows the recent past without jumping with every burst and pause
/// of a paced download: bytes over time, both fading with a time constant of `window`
/// seconds (an exponential moving average weighed by each interval's length), counted from
/// the first interval in which bytes came.
class SmoothedRate {
  public:
    static constexpr double window = 4.0;

    /// Counts `bytes` that took `seconds`; returns the average.
    double add(double bytes, double seconds);
    [[nodiscard]] double value() const noexcept { return seconds_ > 0 ? bytes_ / seconds_ : 0; }
    void reset() noexcept { bytes_ = 0, seconds_ = 0; }

  private:
    double bytes_ = 0;
    double seconds_ = 0;
};

/// The meter of one install. `advance` may be called from any thread at once (the tree
/// checksum hashes on every core); everything else from the thread that runs the install.
class Progress {
  public:
    using Listener = std::function<void(const ProgressReport&)>;

    explicit Progress(Listener listener,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(100));
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /// The total that `phase` is expected to have, for the time-left estimate before it runs.
    void expect(Phase phase, std::uint64_t total);
    /// Starts `phase` (ending none: call `finish` first) with `total` bytes to go, of which
    /// `already` needed no work (pieces found in the cache): counted as done from the phase's
    /// first report on, but not in the rate.
    void begin(Phase phase, std::uint64_t total, std::uint64_t already = 0);
    /// Counts `bytes` of work in the current phase.
    void advance(std::uint64_t bytes);
    /// Raises the bytes done to `done` when that is more: for work counted as a running
    /// total that starts over (a body received again on a retry).
    void reach(std::uint64_t done);
    /// Counts bytes that needed no work (pieces found in the cache): done, but not in the rate.
    void credit(std::uint64_t bytes);
    /// Ends the current phase with its report at 100 %, whatever the throttle says.
    void finish();
    /// A phase that needed no work at all: its one report at 100 %.
    void skip(Phase phase, std::uint64_t total);

    /// The flag that stops this install; it must outlive the install. None: never stopped.
    void set_cancellation(const Cancellation* cancellation) noexcept {
        cancellation_ = cancellation;
    }
    [[nodiscard]] const Cancellation* cancellation() const noexcept { return cancellation_; }
    /// True once the install was cancelled. Safe from any thread.
    [[nodiscard]] bool cancelled() const noexcept {
        return cancellation_ != nullptr && cancellation_->cancelled();
    }
    /// Asked before every archive or piece request: the most bytes per second it may receive,
    /// 0 for no limit. So a changed limit holds from the next request on.
    void set_download_limit(std::function<std::uint64_t()> limit) {
        download_limit_ = std::move(limit);
    }
    [[nodiscard]] std::uint64_t download_limit() const {
        return download_limit_ ? download_limit_() : 0;
    }

  private:
    using Clock = std::chrono::steady_clock;

    void maybe_report();
    void report(Clock::time_point now, bool final);
    [[nodiscard]] double rate(Clock::time_point now) const;
    void restart_sampling(Clock::time_point now);
    double sample(Clock::time_point now);
    [[nodiscard]] double estimated_rate(Phase phase) const;

    Listener listener_;
    Clock::duration interval_;
    std::mutex reporting_;
    std::atomic<Clock::rep> next_report_{0};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> worked_{0};
    Phase phase_ = Phase::download;
    std::uint64_t total_ = 0;
    Clock::time_point started_{};
    std::array<std::uint64_t, 4> expected_{};
    std::array<double, 4> measured_{};
    // The current phase's smoothed rate and where its last sample ended.
    SmoothedRate smoothed_;
    Clock::time_point sampled_at_{};
    std::uint64_t sampled_worked_ = 0;
    const Cancellation* cancellation_ = nullptr;
    std::function<std::uint64_t()> download_limit_;
};

/// The cancellation error when `progress` is there and its install was cancelled.
[[nodiscard]] Result<void> check_cancelled(const Progress* progress);

/// The SHA-256 of `bytes` (as `digest` writes it), hashed in slices that are counted on
/// `progress` when there is one; stops with the cancellation error between slices.
[[nodiscard]] Result<std::string> digest_counted(std::span<const std::uint8_t> bytes,
                                                 Progress* progress);

}  // namespace kivo
