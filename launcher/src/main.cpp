#include "kivo_app/app/environment.hpp"
#include "kivo_app/app/startup.hpp"
#include "kivo_app/app/termination.hpp"
#include "platform/window_shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char* usage = "usage: kivo-launcher\n"
                              "  opens the launcher window\n"
                              "usage: kivo-launcher action '<json action>'\n"
                              "  runs one launcher action, e.g. '{\"op\":\"recipes\"}', and\n"
                              "  prints its JSON result (exit 0) or its failure (exit 1) as\n"
                              "  {\"kind\":…,\"message\":…}, the message also on stderr;\n"
                              "  progress events go to stderr as JSON lines\n"
                              "usage: kivo-launcher action -\n"
                              "  the same with the action read from standard input (use it\n"
                              "  for account actions, so the secret stays out of ps)\n"
                              "usage: kivo-launcher play NS/NAME [--version V]\n"
                              "  checks the installed game and starts it without a window, in\n"
                              "  its sandbox, and stays until it ends: exits with the game's\n"
                              "  status, or 1 with the failure on stderr; a termination signal\n"
                              "  (or closing the terminal) ends the game too\n"
                              "usage: kivo-launcher --help | --version\n";

[[noreturn]] int run_window(bool automation) {
    const int status = kivo::app::platform::run_window_shell({.automation = automation});
    // A build must not outlive the launcher that shows its output, and installs are
    // cancelled and unwound.
    kivo::app::run_termination_hooks();
    // Other actions may still be running on workers (a catalogue read, a folder chooser
    // nobody will answer now), beside GTK's and WebKit's own threads, which nobody can join.
    // Everything they write goes through temporary files and renames or SQLite transactions,
    // so ending the process without waiting for them loses nothing, while waiting could hold
    // the exit for minutes. `_Exit` runs no exit handlers or static destructors while they
    // live (nor a sanitizer's leak check, which would take their memory for leaks).
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

int run(int argc, char** argv) {
    if (argc == 1)
        return run_window(false);
#ifdef KIVO_AUTOMATION_ENTRY
    // Remote control exists only in the build the window tests drive, never in the program
    // users run, and even there it must be asked for.
    if (argc == 2 && std::string_view(argv[1]) == "--automation")
        return run_window(true);
#endif
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::cout << "kivo-launcher " << kivo::app::product_version << "\n";
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::cout << usage;
        return 0;
    }
    if ((argc == 3 || (argc == 5 && std::string_view(argv[3]) == "--version")) &&
        std::string_view(argv[1]) == "play")
        return kivo::app::run_play(argv[2],
                                   argc == 5 ? std::optional<std::string>(argv[4]) : std::nullopt);
    if (argc == 3 && std::string_view(argv[1]) == "action")
        return kivo::app::run_headless_action(argv[2]);
    std::fputs(usage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: what the launcher starts never sees a secret, and a
    // termination signal ends the builds before the launcher.
    kivo::app::forget_secret_variables();
    kivo::app::watch_termination_signals();
    const int status = run(argc, argv);
    // Every other thread of ours has been joined by now; only GLib's D-Bus thread, started
    // by a key store action, stays, as GLib keeps it for the process's life.
    kivo::app::stop_watching_termination_signals();
    return status;
}
