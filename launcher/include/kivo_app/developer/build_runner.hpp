#pragma once

#include "kivo_app/app/events.hpp"
#include "kivo_app/store/recipe.hpp"
#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace kivo::app {

/// The one build the application runs at a time: the process id of the running build
/// program, which leads its own process group, or nothing. Every method is safe from any
/// thread.
class BuildSlot {
  public:
    BuildSlot();
    BuildSlot(BuildSlot&&) noexcept;
    BuildSlot& operator=(BuildSlot&&) noexcept;
    ~BuildSlot();

    /// The process id of the running build, if any.
    [[nodiscard]] std::optional<pid_t> running() const;

    /// Ends the running build's whole process group: SIGTERM now, SIGKILL two seconds later
    /// for whatever is left (sent by the build action); nothing when no build runs. Does not
    /// wait: the build action notices the end at its next poll.
    void cancel() const;

    /// The guarded state; only the build runner looks inside.
    struct Inner;

  private:
    std::unique_ptr<Inner> inner_;

    friend Outcome<nlohmann::json> run_build(const BuildSlot&, const Recipe&, EventSink&,
                                             const std::optional<std::filesystem::path>&);
};

/// Lines of one stream gather into one "build-log" event until they hold this many bytes or
/// the first of them has waited `build_log_batch_wait`, so a chatty build does not send an
/// event per line. For a sink that keeps only a tail (`EventSink::build_log_tail`) the time
/// alone decides, and a gathering keeps only the lines of that tail, counting the others.
inline constexpr std::size_t build_log_batch_bytes = 64 * 1024;
inline constexpr std::chrono::milliseconds build_log_batch_wait{50};

/// The part of a build's output the Developer view shows: its last characters (the page
/// keeps as many).
inline constexpr std::size_t build_log_shown_chars = 48000;

/// The whole log of a build is kept in segments of this size: the full one becomes
/// "<name>.log.1" (replacing the older one) and a new file begins.
inline constexpr std::uint64_t build_log_segment_bytes = std::uint64_t{64} << 20;

/// The file of the last build of `project`: "build-logs/<namespace>/<name>.log" in the data
/// directory, or "build-logs/unnamed.log" when the recipe names no checked project.
[[nodiscard]] std::filesystem::path build_log_path(const std::filesystem::path& data_directory,
                                                   std::string_view project);

/// The `build` action: runs the recipe's program in its folder with only HOME, TMPDIR,
/// LANG, USER and PATH (PATH extended with the usual tool folders), in a new process group,
/// with null input, forwarding its output as "build-log" events {"lines": [...], "stream",
/// "skipped": the lines left out before them for a sink that keeps a tail} (lines of one
/// stream, gathered as above) and, when `log_file` is given, writing every line
/// to that file (emptied first; its folder made); then waits for it, polling every 60 ms.
/// Answers "Build completed with exit status 0". A log file that cannot be opened fails the
/// build before it starts; one that cannot be written later only stops growing.
///
/// Lines are text whatever the program writes: bytes that are not UTF-8 become U+FFFD, and
/// a line longer than 64 KiB is cut there, marked "… (line cut)", and the rest of it read
/// and dropped. Once the program has ended, its output gets a second to drain; then what is
/// left of its process group (a background process it started) is ended like a cancelled
/// build, and the forwarding threads are stopped and joined: nothing is emitted after the
/// action returns.
///
/// Fails with "Another build is running", "Choose a project folder", "Enter a build
/// executable", the environment lookup's message when HOME is unset, "Build program not
/// found: " and the executable as given, the system's message when the program cannot start
/// or be waited for, and "Build ended with exit status: N" or "Build ended with signal: N
/// (SIGNAME)" (with " (core dumped)" when a core was dumped).
[[nodiscard]] Outcome<nlohmann::json>
run_build(const BuildSlot& slot, const Recipe& recipe, EventSink& events,
          const std::optional<std::filesystem::path>& log_file = std::nullopt);

/// The `cancel` action: `slot.cancel()`, answering null.
[[nodiscard]] nlohmann::json cancel_build(const BuildSlot& slot);

/// Ends every build of this process, running or still draining: SIGTERM to each group, then
/// SIGKILL to what is left after two seconds; returns once they are gone. A termination hook
/// (`on_termination`), so the launcher's exit and its termination signals run it.
void cancel_running_builds();

}  // namespace kivo::app
