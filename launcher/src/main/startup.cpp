#include "kivo_app/startup.hpp"

#include "kivo/digest.hpp"
#include "kivo_app/platform.hpp"
#include "kivo_app/record_store.hpp"
#include "kivo_app/termination.hpp"

#include <iostream>

namespace kivo::app {

Outcome<State> set_up() {
    // A registry that will not be accepted stops start-up before anything is created.
    auto registry = KIVO_TRY(RegistryClient::from_environment());
    auto data_directory = KIVO_TRY(platform::data_directory(identifier));
    // A development registry gets a store of its own, apart from the real registry's.
    if (registry.development())
        data_directory = data_directory / "sandbox" / digest(registry.base_url());
    State state{std::move(data_directory), std::move(registry)};
    // Open and close the store once so an unusable directory stops start-up, not the first
    // action.
    KIVO_TRY(RecordStore::open(state.data_directory));
    return state;
}

int run_headless_action(std::string_view action) {
    auto state = set_up();
    if (!state) {
        std::cerr << state.error().render() << '\n';
        return 1;
    }
    Reply reply;
    {
        Dispatcher dispatcher(*state, headless_frontend());
        reply = dispatcher.run_blocking(action);
    }
    // A termination signal that came while the action ran ends the process by that signal,
    // not with the action's answer.
    run_termination_hooks();
    if (!reply) {
        std::cerr << reply.error() << '\n';
        return 1;
    }
    std::cout << reply->dump() << '\n';
    return std::cout.flush() ? 0 : 1;
}

}  // namespace kivo::app
