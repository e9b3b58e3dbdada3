/*
 * Finds newer releases of the installed games, remembers the latest answer and can repeat a given
 * check on a thread. A check asks the registry about each active, unpinned game through a few
 * workers and gathers updates and failures into one JSON object. The remembered answer sits behind
 * two locks, so that callers who waited for a running check share its result. A round checks,
 * announces the answer, installs what was found if automatic updates are chosen, then checks
 * again.
 */
#include "kivo_app/app/updates.hpp"

#include "kivo/channel.hpp"
#include "kivo/download.hpp"
#include "kivo/library.hpp"
#include "kivo_app/app/dispatch.hpp"
#include "kivo_app/app/library_entries.hpp"
#include "kivo_app/install/install.hpp"
#include "kivo_app/store/settings.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace kivo::app {

using nlohmann::json;

namespace {

// x.y.z as three numbers; none for anything else.
std::optional<std::array<std::uint64_t, 3>> numbers_of(std::string_view version) {
    if (!version_ok(version))
        return std::nullopt;
    return version_numbers(version);
}

// One active installation whose channel is asked.
struct Game {
    std::string project;
    std::string version;
    std::string digest;
    std::string channel;
    std::string title;
    // What the check found: an update, a failure, or neither.
    std::optional<json> update;
    std::optional<std::string> failure;
};

// Leaves its result in `game`: a release that is not newer sets neither `update` nor `failure`,
// and an error is kept as text so that the other games are still checked.
void check_one(const client::RegistryClient& registry, Game& game,
               const Cancellation* cancellation) {
    auto native = registry.native_release(game.project, game.channel, cancellation);
    if (!native) {
        game.failure = native.error().render();
        return;
    }
    const auto& release = native->release;
    if (!newer_version(release.version, game.version))
        return;
    auto bytes = bytes_to_fetch(registry.folders(), release);
    if (!bytes) {
        game.failure = Failure(bytes.error()).render();
        return;
    }
    game.update = json{{"project", game.project},
                       {"title", game.title},
                       {"installed", game.version},
                       {"version", release.version},
                       {"channel", game.channel},
                       {"download_bytes", *bytes},
                       {"incremental", release.parts.has_value()}};
}

}  // namespace

// The variable counts only as a whole number of seconds from 1 to one year: "90" gives 90 seconds,
// while "90s", "0", "-5" and an empty text fall back to the default.
std::chrono::milliseconds update_check_interval() {
    if (const char* text = std::getenv("KIVO_UPDATE_INTERVAL"); text != nullptr) {
        std::uint64_t seconds = 0;
        const std::string_view given(text);
        const auto [end, error] =
            std::from_chars(given.data(), given.data() + given.size(), seconds);
        if (error == std::errc() && end == given.data() + given.size() && seconds > 0 &&
            seconds <= 365ULL * 24 * 3600)
            return std::chrono::seconds(seconds);
    }
    return update_interval;
}

bool newer_version(std::string_view candidate, std::string_view installed) {
    const auto next = numbers_of(candidate);
    const auto now = numbers_of(installed);
    // Arrays compare number by number from the left, so 1.10.0 is newer than 1.9.3, which a
    // comparison as text would get wrong. A malformed version on either side gives false.
    return next && now && *next > *now;
}

Outcome<json> check_updates(const client::RegistryClient& registry, RecordStore& store,
                            const Cancellation* cancellation, unsigned parallel) {
    std::vector<Game> games;
    {
        // What is needed is copied into `games`, so the library object is gone before the first
        // request goes out.
        const auto library =
            KIVO_TRY(library::Library::open(registry.folders(), registry.base_url()));
        for (const auto& [key, installed] : library.inventory()) {
            // A pinned game stays where the player put it; older versions are history.
            if (!installed.active || installed.pinned)
                continue;
            games.push_back({installed.project,
                             installed.version,
                             installed.digest,
                             installed.channel.value_or(std::string(channel_name(Channel::stable))),
                             {},
                             {},
                             {}});
        }
    }
    // Sorted before the workers start, so the answer's order does not depend on which request ends
    // first.
    std::ranges::sort(games, {}, &Game::project);
    for (Game& game : games)
        game.title = stored_game_title(store, game.project);

    // A few requests at a time, each worker taking the next game in turn. Each worker has
    // an agent of its own: libcurl does not support one connection pool shared by threads
    // that use it at the same time.
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        const client::RegistryClient own =
            client::RegistryClient(registry.base_url()).with_folders(registry.folders());
        // The atomic counter hands out each index once, so no two workers write to the same game
        // and the vector needs no lock.
        for (std::size_t at = next++; at < games.size(); at = next++) {
            if (cancellation != nullptr && cancellation->cancelled())
                return;
            check_one(own, games[at], cancellation);
        }
    };
    {
        std::vector<std::jthread> workers;
        // This thread is a worker too: with `parallel` 4 and three games, count is 3 and two
        // threads are started. With no games none is started and the call below returns at once.
        const std::size_t count = std::min<std::size_t>(std::max(parallel, 1u), games.size());
        for (std::size_t i = 1; i < count; ++i)
            workers.emplace_back(work);
        work();
    }
    // The workers were joined at the end of the block above. A cancelled check gives an error,
    // never a partial list that could pass for a full answer.
    if (cancellation != nullptr && cancellation->cancelled())
        return std::unexpected(Failure(cancelled_error()));

    json updates = json::array();
    json failures = json::array();
    for (const Game& game : games) {
        if (game.update)
            updates.push_back(*game.update);
        else if (game.failure)
            failures.push_back(
                {{"project", game.project}, {"title", game.title}, {"message", *game.failure}});
    }
    return json{{"updates", std::move(updates)},
                {"failures", std::move(failures)},
                {"checked", games.size()}};
}

// `mutex` guards `last` and `generation` and is held briefly, so reading the last answer never
// waits for the network. Where both locks are needed, `checking` is taken first.
struct KnownUpdates::Inner {
    mutable std::mutex mutex;
    std::optional<json> last;
    std::uint64_t generation = 0;
    // Held through a check, so that checks never overlap.
    std::mutex checking;
};

KnownUpdates::KnownUpdates() : inner_(std::make_shared<Inner>()) {}

std::optional<json> KnownUpdates::last() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->last;
}

// Two callers may both read generation 4: the first checks and makes it 5, and the second, once it
// gets `checking`, sees the change and returns the stored answer. A failed check changes neither
// field, so a waiting caller then runs its own. `check` must not call this again on the same
// object, as it would wait for itself.
Outcome<json> KnownUpdates::refresh(const std::function<Outcome<json>()>& check) const {
    std::uint64_t before = 0;
    {
        std::lock_guard lock(inner_->mutex);
        before = inner_->generation;
    }
    std::lock_guard checking(inner_->checking);
    {
        // Another check ended while this one waited: its answer is as fresh.
        std::lock_guard lock(inner_->mutex);
        if (inner_->generation != before && inner_->last)
            return *inner_->last;
    }
    auto answer = KIVO_TRY(check());
    std::lock_guard lock(inner_->mutex);
    inner_->last = answer;
    ++inner_->generation;
    return answer;
}

void KnownUpdates::installed(std::string_view project) const {
    std::lock_guard lock(inner_->mutex);
    if (!inner_->last)
        return;
    auto& updates = (*inner_->last)["updates"];
    // The reference makes the erase act on the stored answer itself; its "failures" and "checked"
    // stay as they were.
    std::erase_if(updates.get_ref<json::array_t&>(),
                  [project](const json& update) { return update.value("project", "") == project; });
}

void watch_round(const State& state, Frontend frontend, const Cancellation& cancellation) {
    const auto round = [&]() -> Outcome<json> {
        auto store = KIVO_TRY(RecordStore::open(state.data_directory));
        auto answer = KIVO_TRY(state.updates.refresh(
            [&] { return check_updates(state.registry, store, &cancellation); }));
        frontend.events.emit(updates_event, answer);
        if (!auto_update_chosen(store) || answer["updates"].empty())
            return answer;
        // This walks the round's own copy, so a change to the remembered answer during an install
        // cannot disturb the loop.
        for (const json& update : answer["updates"]) {
            if (cancellation.cancelled())
                return answer;
            // Its failure reaches the page through the queue's and the install's events.
            (void)run_action(state,
                             ops::Install{update["project"].get<std::string>(),
                                          update["channel"].get<std::string>(), false},
                             frontend);
        }
        if (cancellation.cancelled())
            return answer;
        // Checked again so that the remembered answer and the page reflect the installs just made.
        auto after = KIVO_TRY(state.updates.refresh(
            [&] { return check_updates(state.registry, store, &cancellation); }));
        frontend.events.emit(updates_event, after);
        return after;
    };
    try {
        (void)round();
    } catch (...) {
        // A round that failed unexpectedly leaves the next one to try again.
    }
}

// The first check runs at once, and the interval is counted from the end of one check to the start
// of the next. An exception leaving `check` would end the process, since nothing on this thread
// catches it.
UpdateWatch::UpdateWatch(Check check, std::chrono::milliseconds interval)
    : check_(std::move(check)), interval_(interval) {
    thread_ = std::thread([this] {
        do {
            check_(cancellation_);
        } while (!cancellation_.sleep_for(interval_));
    });
}

UpdateWatch::~UpdateWatch() {
    stop();
}

void UpdateWatch::stop() {
    // Cancelled before the join, which would otherwise wait out the rest of the interval.
    cancellation_.cancel();
    // A check may call this on the watch's own thread, which cannot join itself; the loop then
    // ends once that check returns.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

}  // namespace kivo::app
