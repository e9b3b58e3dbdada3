#pragma once

#include "kivo/cancel.hpp"
#include "kivo_app/store/record_store.hpp"
#include "kivo_client/failure.hpp"
#include "kivo_client/registry.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kivo::app {

/// The event sent when a check of the installed games' channels has ended; its payload is
/// the check's answer (`check_updates`).
inline constexpr std::string_view updates_event = "updates";

/// How often the window checks the installed games' channels again while it runs.
inline constexpr std::chrono::seconds update_interval = std::chrono::hours(6);

/// The most release documents a check asks for at once.
inline constexpr unsigned update_requests = 8;

/// The interval of the window's checks: `update_interval`, or the whole seconds (at least 1)
/// of KIVO_UPDATE_INTERVAL when that is set, for tests.
[[nodiscard]] std::chrono::milliseconds update_check_interval();

/// True when `candidate` (x.y.z) comes after `installed` (x.y.z); versions that are not
/// both exact compare as not newer.
[[nodiscard]] bool newer_version(std::string_view candidate, std::string_view installed);

/// Checks the channel ("stable" or "beta", as recorded; "stable" for entries older than
/// channels) of every active native installation that is not pinned, `update_requests` at
/// a time, against the release document alone: no artifact is asked for. Answers
/// {"updates": [{"project", "title", "installed", "version", "channel", "download_bytes",
/// "incremental"}], "failures": [{"project", "title", "message"}], "checked": N}, each list
/// in project order. A game whose request fails is a failure of its own and leaves the
/// others' answers (each request is tried again as the registry client tries every read).
/// "download_bytes" is what the download would still
/// fetch (`kivo::bytes_to_fetch`). Fails only when the library cannot be read, or with the
/// cancellation error once `cancellation` is set.
[[nodiscard]] Outcome<nlohmann::json> check_updates(const client::RegistryClient& registry,
                                                    RecordStore& store,
                                                    const Cancellation* cancellation = nullptr,
                                                    unsigned parallel = update_requests);

/// The last check's answer, shared by the window's periodic check and the `updates` action.
/// Copies share one record. Safe from any thread.
class KnownUpdates {
  public:
    KnownUpdates();
    /// The last answer; none before the first check.
    [[nodiscard]] std::optional<nlohmann::json> last() const;
    /// Runs `check` and keeps its answer. A call made while another check runs waits for it
    /// and answers that check's result rather than asking the registry again.
    Outcome<nlohmann::json> refresh(const std::function<Outcome<nlohmann::json>()>& check) const;
    /// Drops `project`'s update once it was installed.
    void installed(std::string_view project) const;

  private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

struct State;
struct Frontend;

/// One round of the window's watch: checks through `state.updates`, tells the page with an
/// "updates" event and, when the player chose "Update games automatically", installs the
/// updates found one at a time through the install queue (the `install` action with the
/// game's channel, so the download limit and the queue's cancelling hold), then checks and
/// tells the page again. Stops starting installs once `cancellation` is set. Failures go
/// to the page as the events of the actions; nothing is thrown.
void watch_round(const State& state, Frontend frontend, const Cancellation& cancellation);

/// Runs `check` on a thread of its own at once and then every `interval`, until `stop`
/// (or the destructor), which sets the cancellation handed to `check`, waking the thread
/// from its wait, and joins it, so that nothing of it outlives the launcher.
class UpdateWatch {
  public:
    using Check = std::function<void(const Cancellation&)>;
    UpdateWatch(Check check, std::chrono::milliseconds interval);
    UpdateWatch(const UpdateWatch&) = delete;
    UpdateWatch& operator=(const UpdateWatch&) = delete;
    ~UpdateWatch();
    /// Sets the cancellation: the thread stops at its next chance.
    void request_stop() noexcept { cancellation_.cancel(); }
    /// Sets the cancellation and waits for the thread to end.
    void stop();

  private:
    Check check_;
    std::chrono::milliseconds interval_;
    Cancellation cancellation_;
    std::thread thread_;
};

}  // namespace kivo::app
