/*
 * Passes named steps to one process-wide handler, which tests may swap atomically.
 */
#include "kivo/failpoint.hpp"

#include <atomic>

namespace kivo {

namespace {

std::atomic<FailpointHandler> installed{nullptr};

}  // namespace

void set_failpoint_handler_for_testing(FailpointHandler handler) noexcept {
    installed.store(handler, std::memory_order_release);
}

// A handler that throws terminates the process, because of noexcept.
void failpoint(std::string_view step) noexcept {
    if (const auto handler = installed.load(std::memory_order_acquire))
        handler(step);
}

}  // namespace kivo
