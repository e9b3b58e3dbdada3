#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string_view>

namespace kivo::app {

/// Where long-running actions send their progress events ("build-log", "upload"). Delivery
/// is best effort: an implementation drops what it cannot deliver and never fails the action.
class EventSink {
  public:
    virtual ~EventSink() = default;
    /// Sends one event; callable from any thread.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

/// Writes each event as one compact JSON line {"event": …, "payload": …} (the headless
/// front end's stderr).
class JsonLinesEventSink final : public EventSink {
  public:
    explicit JsonLinesEventSink(std::ostream& out) : out_(out) {}
    void emit(std::string_view event, const nlohmann::json& payload) override;

  private:
    std::ostream& out_;
};

}  // namespace kivo::app
