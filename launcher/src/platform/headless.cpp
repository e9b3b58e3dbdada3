#include "kivo_app/platform/platform.hpp"

namespace kivo::app::platform {

Outcome<void> Headless::copy_to_clipboard(const std::string&) {
    return fail("Clipboard unavailable");
}

Outcome<std::optional<std::string>> Headless::choose_folder(const std::string&) {
    // Nobody can answer a chooser here: the same as a user who cancels.
    return std::nullopt;
}

Outcome<void> Headless::open_game_window(const GameWindow&) {
    return fail("Open the launcher window to play web builds");
}

}  // namespace kivo::app::platform
