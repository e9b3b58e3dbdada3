#pragma once

#include "kivo/cancel.hpp"
#include "kivo/sys.hpp"
#include "kivo_client/failure.hpp"

#include <filesystem>
#include <functional>

namespace kivo::app {

/// Holds the exclusive advisory lock on "library.lock" until dropped.
class LibraryLock {
  public:
    explicit LibraryLock(sys::Fd fd) noexcept : fd_(std::move(fd)) {}

  private:
    sys::Fd fd_;
};

/// Opens "library.lock" in the data directory (created if missing, never truncated) and
/// waits for its exclusive lock, which also holds against other launcher processes.
[[nodiscard]] Outcome<LibraryLock> lock_library(const std::filesystem::path& data_directory);

/// The same for an install or repair that may be cancelled while it waits: when another
/// holder has the lock, `on_wait` runs once at once, and the wait ends with the cancellation
/// error within a tenth of a second of `cancellation` being set.
[[nodiscard]] Outcome<LibraryLock> lock_library(const std::filesystem::path& data_directory,
                                                const Cancellation& cancellation,
                                                const std::function<void()>& on_wait);

}  // namespace kivo::app
