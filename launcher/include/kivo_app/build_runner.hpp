#pragma once

#include "kivo_app/events.hpp"
#include "kivo_app/failure.hpp"
#include "kivo_app/recipe.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>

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

    /// Kills the running build's whole process group; nothing when no build runs. Does not
    /// wait: the build action notices the end at its next poll.
    void cancel() const;

    /// The guarded process id; only the build runner looks inside.
    struct Inner;

  private:
    std::unique_ptr<Inner> inner_;

    friend Outcome<nlohmann::json> run_build(const BuildSlot&, const Recipe&, EventSink&);
};

/// The `build` action: runs the recipe's program in its folder with only HOME, TMPDIR,
/// LANG, USER and PATH (PATH extended with the usual tool folders), in a new process group,
/// with null input, forwarding each output line as a "build-log" event {"line", "stream"};
/// then waits for it, polling every 60 ms. Answers "Build completed with exit status 0".
///
/// Fails with "Another build is running", "Choose a project folder", "Enter a build
/// executable", the environment lookup's message when HOME is unset, the system's message
/// when the program cannot start or be waited for, and "Build ended with exit status: N" or
/// "Build ended with signal: N (SIGNAME)" (with " (core dumped)" when a core was dumped).
[[nodiscard]] Outcome<nlohmann::json> run_build(const BuildSlot& slot, const Recipe& recipe,
                                                EventSink& events);

/// The `cancel` action: `slot.cancel()`, answering null.
[[nodiscard]] nlohmann::json cancel_build(const BuildSlot& slot);

/// Kills the running build of every slot of this process; for the application's exit.
void cancel_running_builds();

}  // namespace kivo::app
