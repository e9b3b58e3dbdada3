#include "kivo/failpoint.hpp"
#include "kivo_app/app/startup.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// The launcher's headless front end ("action '<json>'") with the fail-points switched on, for
// tests only: KIVO_TEST_KILL_AT=step kills the process with SIGKILL when it reaches that step,
// and KIVO_TEST_STOP_AT=step stops it with SIGSTOP there (its parent sees it stop through
// waitpid and lets it go on with SIGCONT).
namespace {

std::string kill_at;
std::string stop_at;

void at_step(std::string_view step) {
    if (step == kill_at)
        ::raise(SIGKILL);
    if (step == stop_at)
        ::raise(SIGSTOP);
}

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "action") {
        std::fputs("usage: kivo-launcher-failpoints action '<json action>'\n", stderr);
        return 2;
    }
    kill_at = setting("KIVO_TEST_KILL_AT");
    stop_at = setting("KIVO_TEST_STOP_AT");
    kivo::set_failpoint_handler_for_testing(&at_step);
    return kivo::app::run_headless_action(argv[2]);
}
