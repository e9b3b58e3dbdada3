#pragma once

#include "kivo_app/app/action.hpp"
#include "kivo_app/app/downloads.hpp"
#include "kivo_app/app/events.hpp"
#include "kivo_app/app/updates.hpp"
#include "kivo_app/app/worker_pool.hpp"
#include "kivo_app/developer/build_runner.hpp"
#include "kivo_app/platform/platform.hpp"
#include "kivo_client/failure.hpp"
#include "kivo_client/registry.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kivo::app {

/// What every action reads; fixed once start-up has built it.
struct State {
    explicit State(std::filesystem::path data, client::RegistryClient client = {})
        : data_directory(std::move(data)), registry(std::move(client)) {}

    /// Where the record store and "library.lock" live.
    std::filesystem::path data_directory;
    /// The user's data, state and cache folders, as the front end found them; the library,
    /// the pins, the installation id and the archive cache live under them. The registry
    /// client carries the same.
    const Folders& folders() const noexcept { return registry.folders(); }
    /// The registry's base URL and the shared HTTP agent.
    client::RegistryClient registry;
    /// The one build that may run.
    BuildSlot build;
    /// The installs and repairs running or waiting for the library, each cancellable.
    Downloads downloads;
    /// What the last check of the installed games' channels found.
    KnownUpdates updates;
};

/// What the front end lends to the actions it runs: its desktop services and its event sink.
struct Frontend {
    platform::Desktop& desktop;
    EventSink& events;
};

/// The headless front end's services: no window or clipboard, events as JSON lines on stderr.
[[nodiscard]] Frontend headless_frontend();

/// True when `url` lies within the embedded page's origin: kivo://localhost with no port or
/// user part.
[[nodiscard]] bool launcher_origin(std::string_view url);

/// True only for the launcher window "main" showing the embedded page.
[[nodiscard]] bool admitted(std::string_view label, std::string_view url);

/// What an action answers: a JSON value, or JSON text handed on as it is (the catalogue,
/// whose entries would cost more to parse and write again than to fetch).
class Answer {
  public:
    template <typename Value = nlohmann::json>
    requires(!std::same_as<std::remove_cvref_t<Value>, Answer> &&
             !std::same_as<std::remove_cvref_t<Value>, JsonText> &&
             std::constructible_from<nlohmann::json, Value>) Answer(Value&& value = nullptr)
        : content_(nlohmann::json(std::forward<Value>(value))) {}
    Answer(JsonText text);

    /// The value, or null for text handed on.
    [[nodiscard]] const nlohmann::json* value() const noexcept;
    /// The value, parsed from the text when it is text.
    [[nodiscard]] nlohmann::json to_json() const;
    /// The compact text; `handler` says what a value's strings that are not UTF-8 become
    /// (text handed on is UTF-8 already).
    [[nodiscard]] std::string
    dump(nlohmann::json::error_handler_t handler = nlohmann::json::error_handler_t::strict) const&;
    /// The same, taking text handed on rather than copying it (a catalogue is tens of MiB).
    [[nodiscard]] std::string
    dump(nlohmann::json::error_handler_t handler = nlohmann::json::error_handler_t::strict) &&;

    friend bool operator==(const Answer& left, const Answer& right);
    /// Writes the compact text, text handed on as it is; strings of a value that are not
    /// UTF-8 are written with U+FFFD in their place, so writing never fails on them.
    friend std::ostream& operator<<(std::ostream& out, const Answer& answer);

  private:
    std::variant<nlohmann::json, JsonText> content_;
};

/// Runs one decoded action: a fresh record store first, "library.lock" for the library
/// actions (an install or repair joins the queue first and waits for the lock cancellably,
/// saying so at once), then the operation. Failures of the operation pass through unchanged.
[[nodiscard]] Outcome<Answer> run_action(const State& state, const Action& action,
                                         Frontend frontend = headless_frontend());

/// The web view that called `dispatch`: its label and its current URL (or why the URL could
/// not be read).
struct Caller {
    std::string label;
    std::expected<std::string, std::string> url;
};

/// What the page receives: the result, or the failure as one text with its kind.
using Reply = std::expected<Answer, Rejection>;

/// The `dispatch` command: checks the caller, decodes the action and runs it on a
/// worker of its own, then hands the reply to `done` on that worker.
class Dispatcher {
  public:
    explicit Dispatcher(const State& state, Frontend frontend = headless_frontend())
        : state_(state), frontend_(frontend) {}

    /// `arguments` is the command's argument object, {"action": {...}}.
    void dispatch(const Caller& caller, std::string_view arguments,
                  std::function<void(Reply)> done);
    /// The same for an argument object already parsed (the window's bridge message), decoded
    /// from the value rather than written as text and parsed again; every refusal, a value
    /// nested too deep included, reads as the text's would.
    void dispatch_parsed(const Caller& caller, const nlohmann::json& arguments,
                         std::function<void(Reply)> done);

    /// Runs one action object as the launcher itself (admitted) and waits for its reply.
    [[nodiscard]] Reply run_blocking(std::string_view action);

  private:
    void start(Action action, std::function<void(Reply)> done);

    const State& state_;
    Frontend frontend_;
    WorkerPool pool_;
};

}  // namespace kivo::app
