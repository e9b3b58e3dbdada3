#include "kivo_app/startup.hpp"

#include "kivo/digest.hpp"
#include "kivo_app/platform.hpp"
#include "kivo_app/record_store.hpp"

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

}  // namespace kivo::app
