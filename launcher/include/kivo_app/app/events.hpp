#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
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
    /// The most of a build's output the receiver keeps, in UTF-16 code units with a line end
    /// after each line: the window's page keeps the last 48,000, so a "build-log" event need
    /// carry no more, and lines before those are only counted. None: every line is sent.
    [[nodiscard]] virtual std::optional<std::size_t> build_log_tail() const { return std::nullopt; }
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
