#include "kivo_app/startup.hpp"

#include "kivo_app/platform.hpp"
#include "kivo_app/record_store.hpp"

namespace kivo::app {

Outcome<State> set_up() {
    State state;
    state.data_directory = KIVO_TRY(platform::data_directory(identifier));
    // Open and close the store once so an unusable directory stops start-up, not the first
    // action.
    KIVO_TRY(RecordStore::open(state.data_directory));
    return state;
}

}  // namespace kivo::app
