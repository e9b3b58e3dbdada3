/*
 * Runs one launcher action from the command line: main checks the arguments, and run_action sets
 * up the state, waits for the dispatcher's answer and prints it. The exit status is 0 for an
 * answer, 1 for a failure and 2 for wrong usage.
 */
#include "kivo_app/dispatch.hpp"
#include "kivo_app/startup.hpp"

#include <cstdio>
#include <iostream>
#include <string_view>

namespace {

constexpr const char* usage = "usage: kivo-launcher action '<json action>'\n"
                              "  runs one launcher action, e.g. '{\"op\":\"recipes\"}', and\n"
                              "  prints its JSON result (exit 0) or its failure (exit 1)\n";

int run_action(std::string_view action) {
    auto state = kivo::app::set_up();
    if (!state) {
        std::cerr << state.error().render() << '\n';
        return 1;
    }
    kivo::app::Reply reply;
    {
        kivo::app::Dispatcher dispatcher(*state);
        reply = dispatcher.run_blocking(action);
    }
    if (!reply) {
        std::cerr << reply.error() << '\n';
        return 1;
    }
    std::cout << reply->dump() << '\n';
    // A result that could not be written, for example to a full disk, also exits with 1.
    return std::cout.flush() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "action")
        return run_action(argv[2]);
    std::fputs(usage, stderr);
    return 2;
}
