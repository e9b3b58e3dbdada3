#include "kivo_app/app/events.hpp"

#include <mutex>

namespace kivo::app {

void JsonLinesEventSink::emit(std::string_view event, const nlohmann::json& payload) {
    // One lock so lines from parallel actions never interleave.
    static std::mutex mutex;
    const nlohmann::json line{{"event", event}, {"payload", payload}};
    // ASCII only: JSON escapes C0 controls but would pass C1 controls and bidirectional
    // characters of build output or a registry's text to the terminal as they are.
    std::lock_guard lock(mutex);
    out_ << line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) << std::endl;
}

}  // namespace kivo::app
