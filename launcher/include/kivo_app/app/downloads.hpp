#pragma once

#include "kivo/cancel.hpp"
#include "kivo_app/app/events.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::app {

/// The event that reports the installs and repairs of this launcher, in the order they asked
/// for the library: its payload is what `Downloads::list` answers.
inline constexpr std::string_view install_queue_event = "install-queue";

/// The line of an install that waits for "library.lock" while no install of this launcher
/// holds it: another launcher process (a headless one, say) has it, and its game is unknown.
inline constexpr std::string_view waiting_for_other = "Waiting for another install to finish";

/// The installs and repairs of one launcher, running or waiting for "library.lock", each with
/// its cancellation. Copies share one queue.
class Downloads {
  public:
    struct Inner;

    /// One install or repair in the queue from `join` until dropped; its changes are sent as
    /// "install-queue" events.
    class Ticket {
      public:
        Ticket(std::shared_ptr<Inner> queue, std::uint64_t id, EventSink& events);
        Ticket(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

        /// Set when the player (or a termination signal) cancels this install.
        [[nodiscard]] const Cancellation& cancellation() const;
        /// The game's title once the release is known (the project reference until then).
        void set_title(std::string title);
        /// It waits for the library: says so at once.
        void waiting();
        /// It has the library: its progress follows.
        void running();

      private:
        std::shared_ptr<Inner> queue_;
        std::uint64_t id_ = 0;
        EventSink* events_ = nullptr;
    };

    Downloads();

    /// Adds an install of `project` (`version` as asked: a channel or a version) at the end,
    /// named `title` until `Ticket::set_title` (the project when empty).
    [[nodiscard]] Ticket join(std::string project, std::string version, EventSink& events,
                              std::string title = {}) const;
    /// Cancels every install and repair of `project` (only those asked for with `version`,
    /// a channel or a version, when given), running or waiting; false when there is none.
    bool cancel(std::string_view project,
                std::optional<std::string_view> version = std::nullopt) const;
    /// [{"message", "project", "state", "title", "version"}] in queue order: "state" is
    /// "installing" or "waiting"; "message" is the line a waiting one shows ("Waiting for
    /// TITLE to finish"), null for the others.
    [[nodiscard]] nlohmann::json list() const;

  private:
    std::shared_ptr<Inner> inner_;
};

/// Cancels every install and repair of every queue in the process and waits, a few seconds at
/// most, until they have unwound (staging folders removed, "library.lock" released). A
/// termination hook.
void cancel_running_downloads();

}  // namespace kivo::app
