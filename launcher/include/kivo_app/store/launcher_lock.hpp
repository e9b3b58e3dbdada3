#pragma once

#include "kivo/cancel.hpp"
#include "kivo/sys.hpp"
#include "kivo_client/failure.hpp"

#include <filesystem>
#include <functional>

namespace kivo::app {

/// The launcher lock: the exclusive advisory lock on "library.lock" in the data directory,
/// held until dropped. It orders the launcher's actions that read or change the library and
/// its entries (`locks_library` in the op table), also across launcher processes. Not the
/// inventory lock of the core's `library::Library`, which each open of the library takes
/// for itself and which this one is taken before.
class LauncherLock {
  public:
    /// The proof that "library.lock" is held: only a `LauncherLock` makes one, and it lives
    /// as long as the lock. An action that must run under the lock takes `const Held&`, so
    /// calling it without the lock does not compile.
    class Held {
      public:
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

      private:
        friend class LauncherLock;
        Held() = default;
    };

    explicit LauncherLock(sys::Fd fd) noexcept : fd_(std::move(fd)) {}
    LauncherLock(LauncherLock&& other) noexcept : fd_(std::move(other.fd_)) {}
    LauncherLock& operator=(LauncherLock&&) = delete;

    [[nodiscard]] const Held& held() const noexcept { return held_; }

  private:
    sys::Fd fd_;
    Held held_;
};

/// Opens "library.lock" in the data directory (created if missing, never truncated) and
/// waits for its exclusive lock, which also holds against other launcher processes.
[[nodiscard]] Outcome<LauncherLock> lock_launcher(const std::filesystem::path& data_directory);

/// The same for an install or repair that may be cancelled while it waits: when another
/// holder has the lock, `on_wait` runs once at once, and the wait ends with the cancellation
/// error within a tenth of a second of `cancellation` being set.
[[nodiscard]] Outcome<LauncherLock> lock_launcher(const std::filesystem::path& data_directory,
                                                  const Cancellation& cancellation,
                                                  const std::function<void()>& on_wait);

}  // namespace kivo::app
