#pragma once

#include "kivo/error.hpp"
#include "kivo/sys.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Confining a native game with bubblewrap: what the game sees, built as one command line.
namespace kivo::app::sandbox {

/// Where the game's verified install tree is seen, read-only, inside the sandbox; the game
/// starts there.
inline constexpr std::string_view app_folder = "/app";

/// The variables the sandbox sets for a game itself (its home and folders, its account, its
/// path, its display's authority and sound server); a player's launch options never set them.
inline constexpr std::string_view own_variables[] = {"HOME",           "USER",
                                                     "LOGNAME",        "PATH",
                                                     "TMPDIR",         "XDG_RUNTIME_DIR",
                                                     "XDG_DATA_HOME",  "XDG_CONFIG_HOME",
                                                     "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                                     "XAUTHORITY",     "PULSE_SERVER"};

/// One confined start of a game.
struct Game {
    /// The verified install tree (the package root).
    std::filesystem::path tree;
    /// The root executable, inside `tree`.
    std::filesystem::path executable;
    /// The game's own writable home, outside the tree; created when missing. HOME and the
    /// XDG folders point into it.
    std::filesystem::path home;
    /// Whether the game shares the network of the player's session.
    bool network = true;
    /// Arguments after the program's name.
    std::vector<std::string> arguments;
    /// The player's own variables ("NAME", "value"), set for the game alone (bubblewrap's
    /// `--setenv`, never in bubblewrap's own environment) over everything else it gets.
    std::vector<std::pair<std::string, std::string>> environment;
};

/// A command ready to start: the program is `argv[0]` (bubblewrap, by absolute path), with
/// this environment. `inherited` are descriptors the command line names by number (the
/// seccomp program, the generated account files); they are close-on-exec like every other
/// descriptor of the launcher, and the start keeps them open across the exec in its forked child
/// only (`platform::GameStart::inherited`).
struct Command {
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::vector<sys::Fd> inherited;
};

/// Builds the command that starts `game` confined. `environment` is what the game would get
/// unconfined ("NAME=value"); the sandbox keeps the variables a game needs of it (locale,
/// display, sound, graphics drivers' switches) and points HOME and the XDG folders at the
/// game's home. Fails with an `Io` error when the home cannot be made or a descriptor cannot
/// be prepared, and with an `Invalid` error when bubblewrap is missing.
[[nodiscard]] Result<Command> command(const Game& game,
                                      const std::vector<std::string>& environment);

/// The game's own home: "games/<namespace>/<name>" in the data directory, kept across updates,
/// repairs and reinstalls. `project` must be a checked project reference.
[[nodiscard]] std::filesystem::path home_of(const std::filesystem::path& data_directory,
                                            std::string_view project);

/// The reason this system cannot confine games, in a few words to put in a sentence
/// ("bubblewrap is not installed", "user namespaces are disabled"), or nothing when it can.
/// Reads only the system's settings; it starts nothing.
[[nodiscard]] std::optional<std::string> unavailable_reason();

/// `unavailable_reason`, then, once per process until it succeeds, a trial: bubblewrap makes
/// the same namespaces around `/usr/bin/true`, and its own failure output gives the reason
/// (`reason_in`). Costs a few milliseconds the first time, nothing after a success.
[[nodiscard]] std::optional<std::string> confinement_problem();

/// The reason in bubblewrap's own failure output (its standard error before the game
/// started), in the same few words, or "the sandbox could not be set up (" + its line + ")".
[[nodiscard]] std::string reason_in(std::string_view bubblewrap_output);

/// The failure text of a play that could not be confined, naming the way out:
/// "Kivo cannot confine games on this system (REASON): allow TITLE to run without sandbox in
/// its settings".
[[nodiscard]] std::string cannot_confine(std::string_view reason, std::string_view title);

/// The bubblewrap program used, by absolute path. Tests point it elsewhere to stand for a
/// system without it (`set_bubblewrap_for_testing`).
[[nodiscard]] std::filesystem::path bubblewrap();
void set_bubblewrap_for_testing(std::filesystem::path program);

}  // namespace kivo::app::sandbox
