/*
 * Carries a cancel request between threads: one sets a flag and wakes the sleepers, while working
 * code polls with `check` or waits in `sleep_for`, which ends early.
 */
#include "kivo/cancel.hpp"

#include <string>
#include <thread>

namespace kivo {

Error cancelled_error() {
    return Error::message(std::string(install_cancelled)).with_failure_kind(FailureKind::cancelled);
}

void Cancellation::cancel() noexcept {
    {
        // The flag changes under the sleepers' mutex; otherwise a sleeper between testing it and
        // blocking would miss the wake-up.
        std::lock_guard lock(mutex_);
        flag_.store(true, std::memory_order_release);
    }
    woken_.notify_all();
}

Result<void> Cancellation::check() const {
    if (cancelled())
        return std::unexpected(cancelled_error());
    return {};
}

bool Cancellation::sleep_for(std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return woken_.wait_for(lock, wait, [this] { return cancelled(); });
}

bool sleep_unless_cancelled(const Cancellation* cancellation, std::chrono::milliseconds wait) {
    if (cancellation != nullptr)
        return cancellation->sleep_for(wait);
    std::this_thread::sleep_for(wait);
    return false;
}

}  // namespace kivo
