#include "kivo_app/app/startup.hpp"

#include "kivo/checks.hpp"
#include "kivo_app/app/termination.hpp"
#include "kivo_app/platform/game_process.hpp"
#include "kivo_app/platform/platform.hpp"

#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>

namespace kivo::app {

namespace {

using nlohmann::json;

// How long a game that is to end has to save before it is killed.
constexpr std::chrono::seconds grace{5};

// The headless desktop, but one that stays to watch the game it starts, so that the
// launcher's watch of it sees how it ends.
class WatchingDesktop final : public platform::Headless {
  public:
    [[nodiscard]] bool watches_games() const override { return true; }

    // The game does not outlive this command whatever ends it: a SIGKILL leaves no hook to
    // run, so its supervisor ends it once the command is gone.
    Result<platform::StartedGame> start_game(const platform::GameStart& start) override {
        return platform::start_game(start, grace);
    }
};

// Follows the one game this command starts through its "game-state" events; other events
// (there are none for a play) are dropped, so the terminal shows only what went wrong.
class PlayWatch final : public EventSink {
  public:
    void emit(std::string_view event, const json& payload) override {
        if (event != "game-state" || !payload.is_object())
            return;
        std::lock_guard lock(mutex_);
        if (payload.value("state", "") == "running") {
            pid_ = payload.value("pid", pid_t{-1});
        } else if (payload.value("state", "") == "exited") {
            const auto status = payload.find("status");
            const auto signal = payload.find("signal");
            if (status != payload.end() && status->is_number_integer())
                exit_ = status->get<int>();
            else if (signal != payload.end() && signal->is_number_integer())
                exit_ = 128 + signal->get<int>();
            else
                exit_ = 1;
        }
        changed_.notify_all();
    }

    // The dispatcher answered: a game that was to start has started by now.
    void answered() {
        std::lock_guard lock(mutex_);
        answered_ = true;
        changed_.notify_all();
    }

    // The game's exit status as a shell reports it.
    int wait_exit() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return exit_.has_value(); });
        return *exit_;
    }

    // A termination signal: the game must not outlive the command that stands for it. Waits
    // for a start under way (the tree check) to end first, since its game would run on.
    void end_game() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, start_limit, [this] { return answered_ || pid_ > 0; });
        if (pid_ <= 0 || exit_)
            return;
        const pid_t pid = pid_;
        lock.unlock();
        platform::end_game(pid, grace);
        lock.lock();
        // Its end reaches the watch a moment later, which then records the play.
        changed_.wait_for(lock, std::chrono::seconds(1), [this] { return exit_.has_value(); });
    }

  private:
    static constexpr std::chrono::seconds start_limit{30};
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t pid_ = -1;
    bool answered_ = false;
    std::optional<int> exit_;
};

}  // namespace

int run_play(std::string_view project, const std::optional<std::string>& version) {
    // A name from the command line that is no text cannot name a game (nor go into JSON).
    if (!utf8_ok(project) || (version && !utf8_ok(*version)))
        return print_failure("Name the game as NS/NAME and the version as x.y.z, in UTF-8: " +
                             std::string(project) + (version ? " " + *version : ""));
    auto state = set_up();
    if (!state)
        return print_failure(state.error().rejection().message);
    // Both live until the process ends: a signal's hook and the watch's thread use them.
    static WatchingDesktop desktop;
    static PlayWatch watch;
    on_termination([] { watch.end_game(); });
    json action{{"op", "play_local"}, {"project", project}};
    if (version)
        action["version"] = *version;
    Reply reply;
    {
        Dispatcher dispatcher(*state, {desktop, watch});
        reply = dispatcher.run_blocking(action.dump());
    }
    watch.answered();
    if (!reply) {
        run_termination_hooks();
        return print_failure(reply.error().message);
    }
    // A bundle is handed to the system and not watched: it has started.
    const json* answer = reply->value();
    const int status =
        answer != nullptr && answer->is_object() && answer->contains("pid") ? watch.wait_exit() : 0;
    run_termination_hooks();
    return status;
}

}  // namespace kivo::app
