#include "kivo/progress.hpp"

#include "kivo/digest.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kivo {

namespace {

constexpr std::size_t digest_slice = 1 << 20;

std::size_t index(Phase phase) {
    return static_cast<std::size_t>(phase);
}

// What SHA-256 manages on this machine, measured once per process on a small buffer: the
// stand-in for the local phases until one of them has been measured itself, so that a time
// left can be shown from the first second of a download.
double hashing_rate() {
    // Initialised once even when threads race here. 262144 bytes in half a millisecond give
    // 524288000 bytes per second; a clock that did not move gives 0, which report takes as
    // unknown.
    static const double rate = [] {
        const std::vector<std::uint8_t> sample(256 * 1024);
        const auto start = std::chrono::steady_clock::now();
        Sha256 hash;
        hash.update(sample);
        (void)hash.finish();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return took.count() > 0 ? static_cast<double>(sample.size()) / took.count() : 0.0;
    }();
    return rate;
}

}  // namespace

std::string_view phase_name(Phase phase) noexcept {
    switch (phase) {
    case Phase::download:
        return "download";
    case Phase::verify:
        return "verify";
    case Phase::unpack:
        return "unpack";
    case Phase::check:
        return "check";
    }
    return "check";
}

double SmoothedRate::add(double bytes, double seconds) {
    if (seconds <= 0 || (seconds_ == 0 && bytes <= 0))
        return value();
    // Bytes and time both fade by the same factor, so that the first seconds give the plain
    // average rather than the first burst's rate.
    const double fade = std::exp(-seconds / window);
    bytes_ = bytes_ * fade + bytes;
    seconds_ = seconds_ * fade + seconds;
    return value();
}

Progress::Progress(Listener listener, std::chrono::milliseconds interval)
    : listener_(std::move(listener)), interval_(interval), started_(Clock::now()) {}

void Progress::expect(Phase phase, std::uint64_t total) {
    std::lock_guard lock(reporting_);
    expected_[index(phase)] = total;
}

void Progress::begin(Phase phase, std::uint64_t total, std::uint64_t already) {
    {
        std::lock_guard lock(reporting_);
        phase_ = phase;
        total_ = total;
        expected_[index(phase)] = total;
        done_.store(std::min(already, total));
        worked_.store(0);
        started_ = Clock::now();
        restart_sampling(started_);
    }
    maybe_report();
}

void Progress::advance(std::uint64_t bytes) {
    done_.fetch_add(bytes, std::memory_order_relaxed);
    worked_.fetch_add(bytes, std::memory_order_relaxed);
    maybe_report();
}

// Raises done_ to an absolute position and never lowers it. A failed exchange reloads was, and a
// successful one leaves the old value there, so each thread adds just the gap it closed: from 300,
// reach(500) adds 200 to worked_ and a later reach(400) adds nothing.
void Progress::reach(std::uint64_t done) {
    std::uint64_t was = done_.load(std::memory_order_relaxed);
    while (was < done && !done_.compare_exchange_weak(was, done, std::memory_order_relaxed)) {
    }
    if (was < done)
        worked_.fetch_add(done - was, std::memory_order_relaxed);
    maybe_report();
}

// Moves the position but not worked_, so these bytes shorten what is left without raising the
// speed.
void Progress::credit(std::uint64_t bytes) {
    done_.fetch_add(bytes, std::memory_order_relaxed);
    maybe_report();
}

void Progress::finish() {
    std::lock_guard lock(reporting_);
    const auto now = Clock::now();
    // A phase without work, such as one passed to skip, keeps any earlier measurement instead of
    // overwriting it with 0.
    if (worked_.load() > 0)
        measured_[index(phase_)] = rate(now);
    report(now, true);
}

void Progress::skip(Phase phase, std::uint64_t total) {
    {
        std::lock_guard lock(reporting_);
        phase_ = phase;
        total_ = total;
        done_.store(total);
        worked_.store(0);
        started_ = Clock::now();
        restart_sampling(started_);
    }
    finish();
}

// Cheap when it is not yet time: one clock read and one relaxed load, so that callers may
// count every slice they copy or hash.
void Progress::maybe_report() {
    const auto now = Clock::now();
    if (now.time_since_epoch().count() < next_report_.load(std::memory_order_relaxed))
        return;
    // A thread that finds the lock taken leaves instead of waiting. The time is tested again
    // because another report may have gone out between the first test and the lock.
    std::unique_lock lock(reporting_, std::try_to_lock);
    if (!lock || now.time_since_epoch().count() < next_report_.load(std::memory_order_relaxed))
        return;
    report(now, false);
}

double Progress::rate(Clock::time_point now) const {
    const std::chrono::duration<double> elapsed = now - started_;
    if (elapsed.count() <= 0)
        return 0;
    return static_cast<double>(worked_.load(std::memory_order_relaxed)) / elapsed.count();
}

void Progress::restart_sampling(Clock::time_point now) {
    smoothed_.reset();
    sampled_at_ = now;
    sampled_worked_ = 0;
}

double Progress::sample(Clock::time_point now) {
    const std::uint64_t worked = worked_.load(std::memory_order_relaxed);
    const std::chrono::duration<double> took = now - sampled_at_;
    if (took.count() <= 0 || worked < sampled_worked_)
        return smoothed_.value();
    smoothed_.add(static_cast<double>(worked - sampled_worked_), took.count());
    sampled_at_ = now;
    sampled_worked_ = worked;
    return smoothed_.value();
}

double Progress::estimated_rate(Phase phase) const {
    if (measured_[index(phase)] > 0)
        return measured_[index(phase)];
    if (phase == Phase::download)
        return 0;
    for (const Phase local : {Phase::verify, Phase::unpack, Phase::check})
        if (measured_[index(local)] > 0)
            return measured_[index(local)];
    return hashing_rate();
}

void Progress::report(Clock::time_point now, bool final) {
    ProgressReport out;
    out.phase = phase_;
    out.total = total_;
    out.done = final ? total_ : std::min(done_.load(std::memory_order_relaxed), total_);
    const double recent = sample(now);
    out.bytes_per_second =
        final && measured_[index(phase_)] > 0 ? measured_[index(phase_)] : recent;
    std::optional<double> left;
    if (out.done == out.total)
        left = 0.0;
    else if (out.bytes_per_second > 0)
        left = static_cast<double>(out.total - out.done) / out.bytes_per_second;
    for (std::size_t later = index(phase_) + 1; left && later < expected_.size(); ++later) {
        if (expected_[later] == 0)
            continue;
        const double speed = estimated_rate(static_cast<Phase>(later));
        if (speed > 0)
            *left += static_cast<double>(expected_[later]) / speed;
        else
            left.reset();
    }
    out.seconds_left = left;
    next_report_.store((now + interval_).time_since_epoch().count(), std::memory_order_relaxed);
    if (listener_)
        listener_(out);
}

Result<void> check_cancelled(const Progress* progress) {
    if (progress != nullptr && progress->cancelled())
        return std::unexpected(cancelled_error());
    return {};
}

// Cancellation is tested before each slice of at most 1 MiB and yields an error, never a partial
// digest. Empty input gives the digest of no bytes.
Result<std::string> digest_counted(std::span<const std::uint8_t> bytes, Progress* progress) {
    Sha256 hash;
    for (std::size_t at = 0; at < bytes.size(); at += digest_slice) {
        KIVO_TRY(check_cancelled(progress));
        const auto slice = bytes.subspan(at, std::min(digest_slice, bytes.size() - at));
        hash.update(slice);
        if (progress != nullptr)
            progress->advance(slice.size());
    }
    return hash.finish();
}

}  // namespace kivo
