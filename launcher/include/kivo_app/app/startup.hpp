#pragma once

#include "kivo/version.hpp"
#include "kivo_app/app/dispatch.hpp"
#include "kivo_client/failure.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::app {

/// The application's identity.
inline constexpr std::string_view product_name = "Kivo";
inline constexpr std::string_view product_version = kivo::version;
inline constexpr std::string_view identifier = "example.kivo.launcher";

/// The set-up step shared by the window and the headless front end: builds the registry
/// client from the environment, chooses the data directory (a "sandbox" sub-folder named
/// by the digest of a development registry's base URL) and proves the record store usable
/// there. The first failure stops start-up.
[[nodiscard]] Outcome<State> set_up();

/// The most that `kivo-launcher action -` reads from standard input.
inline constexpr std::size_t action_input_limit = std::size_t{1} << 20;

/// The headless front end (`kivo-launcher action '<json>'`, or `-` to read the JSON from
/// standard input, which keeps a secret out of the process's arguments): sets up as above,
/// runs one action given as JSON text, prints its compact JSON result on standard output and
/// answers 0, or prints the failure as {"kind": …, "message": …} on standard output and its
/// text as the last line of standard error, and answers 1. An
/// account answer with a key store failure (`store_failure`) is printed on standard output
/// all the same, its failure on standard error, and answers `unsaved_exit_status`.
[[nodiscard]] int run_headless_action(std::string_view action);

/// Prints a failure as the last line of standard error, its controls escaped so that it is
/// one line and cannot drive the terminal (it may hold a registry's or a file's text), and
/// answers 1, the launcher's failure exit status.
int print_failure(std::string_view message);

/// `kivo-launcher play NS/NAME [--version V]`: sets up as above and runs `play_local`
/// without a window (the tree checked, the sandbox and the game's settings applied), then
/// stays until the game has ended and answers its exit status (128 + the signal that ended
/// it). A failure is printed as one line (`print_failure`) and answers 1. A termination
/// signal (SIGTERM, SIGINT, SIGHUP: a closed terminal too) ends the game first.
[[nodiscard]] int run_play(std::string_view project, const std::optional<std::string>& version);

}  // namespace kivo::app
