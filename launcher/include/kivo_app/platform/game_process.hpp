#pragma once

#include "kivo/error.hpp"
#include "kivo/sys.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Starting a Linux game and learning how it ended, without the launcher being its parent.
namespace kivo::app::platform {

/// The most a game's log keeps: the last bytes of its output, cut at this size (it may hold
/// up to twice this while the game runs).
inline constexpr std::uint64_t game_log_bytes = 1u << 20;

/// What to start: the program (run as it is, no shell), its working directory and the file
/// that receives its standard output and error (made anew, owner-only).
struct GameStart {
    std::filesystem::path program;
    std::filesystem::path directory;
    std::filesystem::path log;
    /// The whole argument list, the program's name first; empty: the program alone.
    std::vector<std::string> arguments;
    /// The environment ("NAME=value"); none: the launcher's, less its secret variables.
    std::optional<std::vector<std::string>> environment;
    /// Descriptors the program reads by number (a sandbox's filter and files), kept open across
    /// its start; at most `max_inherited`.
    std::vector<int> inherited;
};

/// The most descriptors a start hands on.
inline constexpr std::size_t max_inherited = 8;

/// How a game ended: its exit status, or the signal that ended it.
struct GameExit {
    bool signalled = false;
    int value = 0;

    bool operator==(const GameExit&) const = default;
};

/// A game that `start_game` started. Its parent is a small supervisor in a session of its
/// own, which writes the game's output into the log and reports its end on a pipe: the
/// launcher may quit at any time and the game runs on (unless it was started to end with the
/// launcher).
class StartedGame {
  public:
    StartedGame(pid_t game, pid_t supervisor, sys::Fd report)
        : game_(game), supervisor_(supervisor), report_(std::move(report)) {}
    // A moved-from game forgets its processes, so that only one object ever reaps them.
    StartedGame(StartedGame&& other) noexcept
        : game_(std::exchange(other.game_, -1)), supervisor_(std::exchange(other.supervisor_, -1)),
          report_(std::move(other.report_)) {}
    StartedGame& operator=(StartedGame&&) = delete;
    ~StartedGame();

    [[nodiscard]] pid_t pid() const noexcept { return game_; }

    /// Blocks until the game has ended and says how; nothing when its supervisor ended
    /// without saying (it was killed). Reaps the supervisor.
    [[nodiscard]] std::optional<GameExit> wait();

  private:
    pid_t game_ = -1;
    pid_t supervisor_ = -1;
    sys::Fd report_;
};

/// Ends a started game and what it started: SIGTERM to the game, its process group and every
/// process below it (a sandboxed game's own processes among them), then, for those still
/// there after `grace`, SIGKILL. Returns once they are all gone, or after `grace` and a
/// second more when some cannot be ended.
void end_game(pid_t game, std::chrono::milliseconds grace);

/// Gives the calling process default signal dispositions and an empty signal mask, as a game
/// should start whatever the launcher's thread that forked had. Async-signal-safe: for the
/// child of a fork.
void default_signals() noexcept;

/// Starts `start.program` directly with an explicit argument list (the program alone) and
/// the launcher's environment less its secret variables, in `start.directory`, in a session
/// of its own, with default signal dispositions, no signal blocked, null input, and its output
/// and errors going to `start.log` (the last `game_log_bytes` kept). Fails with an `Io` error
/// when the log cannot be made or the program cannot be started (the `execve` errno).
/// With `ends_with_launcher` the game does not outlive its `StartedGame`, however the launcher
/// ends (a SIGKILL too): the supervisor sees the launcher's end of its report pipe close and
/// ends the game as `end_game` does with that grace. Without, the game runs on.
[[nodiscard]] Result<StartedGame>
start_game(const GameStart& start,
           std::optional<std::chrono::milliseconds> ends_with_launcher = std::nullopt);

}  // namespace kivo::app::platform
