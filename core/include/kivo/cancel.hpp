#pragma once

#include "kivo/error.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

// Stopping an install or a repair from outside the thread that runs it: the launcher sets the
// flag, the work checks it where it loops (each received piece of a body, each hashed slice,
// each unpacked buffer) and unwinds with the one cancellation error, removing what it had
// begun as on any other failure.
namespace kivo {

/// The text of the failure an install or repair ends with once it was cancelled.
inline constexpr std::string_view install_cancelled = "Install cancelled";

/// The error a cancelled install or repair ends with; every check point returns this one.
[[nodiscard]] Error cancelled_error();

/// A flag that one thread sets and others check or wait on. Never reset.
class Cancellation {
  public:
    Cancellation() = default;
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    /// Sets the flag and wakes every `sleep_for`. Safe from any thread.
    void cancel() noexcept;
    [[nodiscard]] bool cancelled() const noexcept { return flag_.load(std::memory_order_acquire); }
    /// The cancellation error once the flag is set, else success.
    [[nodiscard]] Result<void> check() const;
    /// Waits `wait` or until the flag is set, whichever comes first; true when it is set.
    bool sleep_for(std::chrono::milliseconds wait) const;

  private:
    std::atomic<bool> flag_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable woken_;
};

/// Waits `wait`, or less when `cancellation` is set meanwhile (none: the whole wait); true
/// when it is set. The wait between two attempts of a request.
bool sleep_unless_cancelled(const Cancellation* cancellation, std::chrono::milliseconds wait);

}  // namespace kivo
