#pragma once

#include "kivo_app/app/events.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kivo::test {

/// An event sink that keeps every event it is sent, from any thread.
class RecordingEvents final : public app::EventSink {
  public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
    }

    /// The payloads of the events named `event`, in the order they came.
    [[nodiscard]] std::vector<nlohmann::json> payloads(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> found;
        for (const auto& [name, payload] : events_)
            if (name == event)
                found.push_back(payload);
        return found;
    }

    /// The lines of one stream of "build-log" events, in order.
    [[nodiscard]] std::vector<std::string> lines(std::string_view stream) const {
        std::vector<std::string> found;
        for (const auto& payload : payloads("build-log"))
            if (payload["stream"] == stream)
                for (const auto& line : payload["lines"])
                    found.push_back(line.get<std::string>());
        return found;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace kivo::test
