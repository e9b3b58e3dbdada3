#include "kivo_app/app/startup.hpp"

#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/library.hpp"
#include "kivo_app/app/termination.hpp"
#include "kivo_app/platform/platform.hpp"
#include "kivo_app/store/record_store.hpp"
#include "kivo_client/account.hpp"

#include <cstdio>
#include <iostream>

namespace kivo::app {

namespace {

// The action given as "-": all of standard input, so that a secret in it never shows in the
// process's arguments.
Outcome<std::string> read_standard_input() {
    std::string text;
    char buffer[65536];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin)) {
        if (text.size() + got > action_input_limit)
            return fail("The action on standard input is larger than 1 MiB",
                        FailureKind::too_large);
        text.append(buffer, got);
    }
    if (std::ferror(stdin))
        return fail("The action could not be read from standard input");
    return text;
}

// A failure ends the run: its kind and text as one JSON object on standard output, the text
// as the last line of standard error, its controls escaped so that it is one line and cannot
// drive the terminal (it may hold a registry's or a file's text).
int refuse(const Rejection& rejection) {
    std::cout << to_json(rejection).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              << '\n'
              << std::flush;
    return print_failure(rejection.message);
}

}  // namespace

int print_failure(std::string_view message) {
    std::cerr << visible_text(message) << '\n';
    return 1;
}

Outcome<State> set_up() {
    // The one place that reads where the user's folders are; everything below is handed them.
    auto folders = Folders::from_environment();
    // A registry that will not be accepted stops start-up before anything is created.
    auto registry = KIVO_TRY(client::RegistryClient::from_environment()).with_folders(folders);
    auto data_directory = KIVO_TRY(platform::data_directory(folders, identifier));
    // A development registry gets a store of its own, apart from the real registry's.
    if (registry.development())
        data_directory = data_directory / "sandbox" / digest(registry.base_url());
    State state{std::move(data_directory), std::move(registry)};
    // Open and close the store once so an unusable directory stops start-up, not the first
    // action.
    KIVO_TRY(RecordStore::open(state.data_directory));
    // What earlier versions kept in the cache folder moves out of it, once. Starting without
    // it would begin an empty library at the new place, which the move then never replaces.
    if (auto moved = library::move_previous(state.folders()); !moved)
        return std::unexpected(in_context(moved.error(),
                                          "The library could not be moved out of the cache folder",
                                          moved.error().failure_kind()));
    return state;
}

int run_headless_action(std::string_view action) {
    std::string given;
    if (action == "-") {
        auto read = read_standard_input();
        if (!read)
            return refuse(read.error().rejection());
        given = std::move(*read);
        action = given;
    }
    auto state = set_up();
    if (!state)
        return refuse(state.error().rejection());
    Reply reply;
    {
        Dispatcher dispatcher(*state, headless_frontend());
        reply = dispatcher.run_blocking(action);
    }
    // A termination signal that came while the action ran ends the process by that signal,
    // not with the action's answer.
    run_termination_hooks();
    if (!reply)
        return refuse(reply.error());
    std::cout << *reply << '\n';
    if (!std::cout.flush())
        return 1;
    // The registry acted but the key store did not follow: the answer above holds what must
    // not be lost, and the run still fails.
    if (const auto unsaved =
            reply->value() ? client::store_failure(*reply->value()) : std::nullopt) {
        std::cerr << visible_text(*unsaved) << '\n';
        return client::unsaved_exit_status;
    }
    return 0;
}

}  // namespace kivo::app
