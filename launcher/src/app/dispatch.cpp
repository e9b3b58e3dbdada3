#include "kivo_app/app/dispatch.hpp"

#include "kivo/checks.hpp"
#include "kivo/download.hpp"
#include "kivo/json.hpp"
#include "kivo/library.hpp"
#include "kivo_app/app/desktop_entries.hpp"
#include "kivo_app/app/environment.hpp"
#include "kivo_app/app/game_window.hpp"
#include "kivo_app/app/library_entries.hpp"
#include "kivo_app/app/playing.hpp"
#include "kivo_app/developer/publishing.hpp"
#include "kivo_app/install/install.hpp"
#include "kivo_app/platform/sandbox.hpp"
#include "kivo_app/store/game_settings.hpp"
#include "kivo_app/store/launcher_lock.hpp"
#include "kivo_app/store/record_store.hpp"
#include "kivo_app/store/settings.hpp"
#include "kivo_client/account.hpp"
#include "kivo_client/release_management.hpp"

#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <ostream>

namespace kivo::app {

namespace {

using nlohmann::json;

// Routes each operation to what carries it out, with the store open. An operation that
// `locks_library` is routed with the proof that "library.lock" is held, and only those are.
// There is no catch-all: an operation without a route does not compile.
struct Router {
    const State& state;
    // Belongs to the running `run_action` call, as does the ticket below, so nothing a route
    // leaves behind may refer to either.
    RecordStore& store;
    Frontend frontend;
    // Null unless the action is an install or a repair.
    Downloads::Ticket* ticket = nullptr;

    // The queue entry's cancellation, the stored download limit (read again before every
    // request, so a change holds from the next one) and the title for the queue's lines.
    [[nodiscard]] InstallControls controls() const {
        InstallControls out;
        // Without a queue entry the controls stay empty: no cancellation, limit or title callback.
        if (ticket == nullptr)
            return out;
        out.cancellation = &ticket->cancellation();
        // Captures the store by reference and the ticket by pointer, so the controls may be used
        // only while this action runs.
        out.download_limit = [&store = store] { return download_limit_bytes(store); };
        out.titled = [ticket = ticket](std::string title) { ticket->set_title(std::move(title)); };
        return out;
    }

    Outcome<json> operator()(const ops::Host&) const { return std::string(target_key); }
    Outcome<Answer> operator()(const ops::Catalog&) const {
        return Answer(KIVO_TRY(state.registry.catalog()).entries);
    }
    Outcome<json> operator()(const ops::Recipes&) const { return list_recipes(store); }
    Outcome<json> operator()(const ops::Game& game) const {
        return state.registry.release(game.project, game.version);
    }
    // What the details show before an install: the archive's size and, when the manifest
    // carries the gzip trailer, what it unpacks to. No archive byte is fetched.
    Outcome<json> operator()(const ops::Sizes& request) const {
        const auto native =
            KIVO_TRY(state.registry.native_release(request.project, request.version));
        const auto unpacked = manifest_expanded_size(native.release);
        return json{{"download", native.release.size},
                    {"on_disk", unpacked ? json(*unpacked) : json(nullptr)},
                    {"version", native.release.version}};
    }
    Outcome<json> operator()(const ops::History& history) const {
        return state.registry.history(history.project);
    }
    Outcome<json> operator()(const ops::Install& request, const LauncherLock::Held& held) const {
        auto installed =
            KIVO_TRY(install(held, state.registry, state.data_directory, store, request.project,
                             request.version, request.pin, frontend.events, controls()));
        state.updates.installed(request.project);
        // The game is installed whatever becomes of its entries, which start it through the
        // launcher and so still work with the old title and icon.
        [[maybe_unused]] const auto followed = follow_entries(held, request.project);
        return installed;
    }
    Outcome<json> operator()(const ops::Updates& request) const {
        if (!request.check)
            if (auto last = state.updates.last())
                return std::move(*last);
        auto answer = KIVO_TRY(
            state.updates.refresh([this] { return check_updates(state.registry, store); }));
        frontend.events.emit(updates_event, answer);
        return answer;
    }
    // A menu entry's cover, fetched like any registry read: no redirect, checked TLS, and
    // bounded in size and time.
    [[nodiscard]] CoverFetch cover_fetch() const {
        return [&agent = state.registry.agent()](const std::string& url) -> Outcome<std::string> {
            http::Request request;
            request.url = url;
            request.body_cap = cover_bytes;
            request.timeout = std::chrono::seconds(20);
            auto response = KIVO_TRY(agent.send(request));
            return std::move(response.body);
        };
    }
    // Entries of a registry chosen by the environment name it in their command.
    [[nodiscard]] Outcome<EntryPlaces> places() const {
        const char* chosen = std::getenv("KIVO_LAUNCHER_REGISTRY");
        return entry_places(state.data_directory,
                            chosen != nullptr && chosen[0] != '\0'
                                ? std::optional<std::string>(state.registry.base_url())
                                : std::nullopt);
    }
    Outcome<void> follow_entries(const LauncherLock::Held& held, std::string_view project) const {
        // Without a home folder there is no menu of ours to follow.
        const auto found = places();
        if (!found)
            return {};
        return follow_desktop_entries(held, *found, cover_fetch(), state.folders(),
                                      state.registry.base_url(), store, project);
    }
    Outcome<json> operator()(const ops::DesktopEntry& request,
                             const LauncherLock::Held& held) const {
        return desktop_entry(held, KIVO_TRY(places()), cover_fetch(), state.folders(),
                             state.registry.base_url(), store, request.project, request.changes);
    }
    Outcome<json> operator()(const ops::Repair& request, const LauncherLock::Held& held) const {
        return repair(held, state.registry, request.project, request.version, frontend.events,
                      controls());
    }
    Outcome<json> operator()(const ops::CancelInstall& request) const {
        if (!state.downloads.cancel(request.project, request.version))
            return fail("No install of this game is under way", FailureKind::not_found);
        return nullptr;
    }
    Outcome<json> operator()(const ops::Downloads&) const { return state.downloads.list(); }
    Outcome<json> operator()(const ops::Settings&) const {
        return KIVO_TRY(read_settings(store)).to_json();
    }
    Outcome<json> operator()(const ops::SetSettings& request) const {
        return change_settings(store, request.changes);
    }
    Outcome<json> operator()(const ops::GameSettings& request) const {
        return game_settings(store, request.project, request.changes);
    }
    Outcome<json> operator()(const ops::Save& save) const {
        KIVO_TRY(save_recipe(store, save.recipe));
        return nullptr;
    }
    Outcome<json> operator()(const ops::PlayWeb& play) const {
        auto release = KIVO_TRY(state.registry.release(play.project, play.version));
        KIVO_TRY(open_web_build(frontend.desktop, play.project, release,
                                [&](const std::string& version) -> Outcome<std::string> {
                                    auto link =
                                        KIVO_TRY(state.registry.game_link(play.project, version));
                                    return link.href();
                                }));
        return nullptr;
    }
    Outcome<json> operator()(const ops::CopyLink& copy) const {
        auto link = KIVO_TRY(state.registry.game_link(copy.project, copy.version));
        KIVO_TRY(frontend.desktop.copy_to_clipboard(link.href()));
        return nullptr;
    }
    Outcome<json> operator()(const ops::PickDirectory&) const {
        return pick_directory(frontend.desktop);
    }
    Outcome<json> operator()(const ops::Library&) const {
        return list_library(state.folders(), state.registry.base_url(), store);
    }
    Outcome<json> operator()(const ops::Pin& pin, const LauncherLock::Held& held) const {
        KIVO_TRY(pin_entry(held, state.folders(), state.registry.base_url(), store, pin.project,
                           pin.pin));
        return nullptr;
    }
    Outcome<json> operator()(const ops::Uninstall& remove, const LauncherLock::Held& held) const {
        KIVO_TRY(uninstall(held, state.folders(), state.registry.base_url(), state.data_directory,
                           store, remove.project, remove.version));
        // With its last version goes its menu entry, which could only fail to start it now.
        KIVO_TRY(with_context(follow_entries(held, remove.project),
                              "The game was removed, but not its menu entry"));
        if (remove.delete_saves && project_ok(remove.project)) {
            // Only once nothing of the game is left: its saves belong to every version.
            const auto library =
                KIVO_TRY(library::Library::open(state.folders(), state.registry.base_url()));
            for (const auto& [key, installed] : library.inventory())
                if (installed.project == remove.project)
                    return nullptr;
            if (KIVO_TRY(store.get(library_kind, remove.project)))
                return nullptr;
            std::error_code code;
            std::filesystem::remove_all(sandbox::home_of(state.data_directory, remove.project),
                                        code);
            if (code)
                return std::unexpected(Failure(Error::io(code.value())));
        }
        return nullptr;
    }
    // The title a player knows the game by, for messages: the library entry's, else the
    // project reference.
    [[nodiscard]] std::string title_of(std::string_view project) const {
        return stored_game_title(store, project);
    }

    Outcome<json> operator()(const ops::PlayLocal& play, const LauncherLock::Held& held) const {
        platform::Desktop& desktop = frontend.desktop;
        const auto log = game_log_path(state.data_directory, play.project);
        // A damaged record of the player's choice is a failure, never a game let out.
        const GameSettings settings = project_ok(play.project)
                                          ? KIVO_TRY(read_game_settings(store, play.project))
                                          : GameSettings{};
        std::optional<platform::StartedGame> started;
        std::optional<std::string> unconfinable;
        const launch::Opener opener = [&](const launch::Launchable& game) -> Result<int> {
            switch (game.layout) {
            case package::Layout::macos_bundle:
                return desktop.open_application(game.path);
            case package::Layout::linux_executable: {
                // The project names the log's folder: only a checked reference may.
                if (!project_ok(play.project))
                    return std::unexpected(Error::input("Expected namespace/project"));
                platform::GameStart start{game.program, game.path, log, {}, std::nullopt, {}};
                // The player's launch options, as they are: no shell reads them.
                if (!settings.arguments.empty() || !settings.environment.empty()) {
                    start.arguments.push_back(game.program.string());
                    start.arguments.insert(start.arguments.end(), settings.arguments.begin(),
                                           settings.arguments.end());
                    start.environment = with_variables(child_environment(), settings.environment);
                }
                std::optional<sandbox::Command> confined;
                if (settings.sandbox) {
                    // Never started unconfined in its place: the player must choose that.
                    if (auto problem = sandbox::confinement_problem()) {
                        unconfinable = sandbox::cannot_confine(*problem, title_of(play.project));
                        return std::unexpected(Error::message(*unconfinable));
                    }
                    confined = KIVO_TRY(sandbox::command(
                        {game.path,
                         game.program,
                         sandbox::home_of(state.data_directory, play.project),
                         settings.network,
                         settings.arguments,
                         {settings.environment.begin(), settings.environment.end()}},
                        child_environment()));
                    start.program = confined->argv.front();
                    start.arguments = confined->argv;
                    start.environment = confined->environment;
                    for (const auto& fd : confined->inherited)
                        start.inherited.push_back(fd.get());
                }
                started.emplace(KIVO_TRY(desktop.start_game(start)));
                return 0;
            }
            }
            return 1;
        };
        auto played = play_local(held, state.folders(), state.registry.base_url(),
                                 state.data_directory, store, play.project, play.version, opener);
        if (!played && unconfinable)
            return fail(*unconfinable, FailureKind::cannot_confine);
        const auto version = KIVO_TRY(std::move(played));
        if (!started)
            return nullptr;
        const pid_t pid = started->pid();
        if (desktop.watches_games())
            watch_game(std::move(*started), {play.project, version, log, pid}, frontend.events,
                       state.data_directory);
        else
            // Not watched, so not timed; still the game was played now. The game runs already,
            // so a store that cannot take the date fails nothing.
            (void)add_play_time(store, play.project, 0, std::chrono::system_clock::now());
        return json{{"started", true}, {"pid", pid}, {"log", log.string()}};
    }
    Outcome<json> operator()(const ops::GameLog& request) const {
        return read_game_log(state.data_directory, request.project);
    }
    Outcome<json> operator()(const ops::Bookmark& save, const LauncherLock::Held& held) const {
        KIVO_TRY(bookmark(held, state.registry, store, save.project, save.version));
        return nullptr;
    }
    Outcome<json> operator()(const ops::Build& build) const {
        return run_build(state.build, build.recipe, frontend.events,
                         build_log_path(state.data_directory, build.recipe.project));
    }
    Outcome<json> operator()(const ops::BuildLog& request) const {
        const auto path = build_log_path(state.data_directory, request.project);
        std::error_code code;
        const bool exists = std::filesystem::is_regular_file(path, code);
        if (request.open) {
            if (!exists)
                return fail("No build log of this project yet", FailureKind::not_found);
            KIVO_TRY(frontend.desktop.open_file(path));
        }
        return json{{"path", path.string()}, {"exists", exists}};
    }
    Outcome<json> operator()(const ops::Cancel&) const { return cancel_build(state.build); }
    Outcome<json> operator()(const ops::Validate& validate) const {
        return validate_recipe(validate.recipe, state.registry);
    }
    Outcome<json> operator()(const ops::Publish& publish) const {
        return publish_recipe(publish.recipe, state.registry, key_store::desktop(),
                              frontend.events);
    }
    Outcome<json> operator()(const ops::Account& request) const {
        return client::account(state.registry, key_store::desktop(), request.namespace_,
                               request.action, request.secret);
    }
    Outcome<json> operator()(const ops::Analytics& request) const {
        return client::project_analytics(state.registry, key_store::desktop(), request.project);
    }
    Outcome<json> operator()(const ops::Rollout& request) const {
        return client::manage_rollout(state.registry, key_store::desktop(), request.project,
                                      request.action, request.version, request.percent);
    }
    Outcome<json> operator()(const ops::Select& request) const {
        return state.registry.select(request.project, request.version, request.previous,
                                     key_store::desktop());
    }
};

// An action that does not decode is the caller's input, whatever the decoder found wrong.
Rejection undecoded(const Failure& failure) {
    return {failure.render(), FailureKind::invalid_input};
}

}  // namespace

bool launcher_origin(std::string_view url) {
    // Exactly the embedded page's origin: no other host, port or user part may follow.
    constexpr std::string_view origin = "kivo://localhost";
    // A prefix match alone is not enough: with ":80/" or ".example" after the origin, the next
    // character is none of those accepted below, so the URL is refused. The comparison is
    // case-sensitive.
    if (!url.starts_with(origin))
        return false;
    const std::string_view rest = url.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Both have to hold: the right page in another window is refused, and so is another page in the
// main window.
bool admitted(std::string_view label, std::string_view url) {
    return label == "main" && launcher_origin(url);
}

// The frontend refers to these objects, so they are static and outlive it; every call shares the
// same pair. Events are written to standard error.
Frontend headless_frontend() {
    static platform::Headless desktop;
    static JsonLinesEventSink events(std::cerr);
    return {desktop, events};
}

Answer::Answer(JsonText text) : content_(std::move(text)) {}

// Null when the answer is held as JSON text, so callers must check before dereferencing.
const json* Answer::value() const noexcept {
    return std::get_if<json>(&content_);
}

// Text is parsed anew on each call, and `json::parse` throws if it is not valid JSON.
json Answer::to_json() const {
    if (const auto* text = std::get_if<JsonText>(&content_))
        return json::parse(text->text);
    return std::get<json>(content_);
}

std::string Answer::dump(json::error_handler_t handler) const& {
    if (const auto* text = std::get_if<JsonText>(&content_))
        return text->text;
    return std::get<json>(content_).dump(-1, ' ', false, handler);
}

std::string Answer::dump(json::error_handler_t handler) && {
    if (auto* text = std::get_if<JsonText>(&content_))
        return std::move(text->text);
    return std::get<json>(content_).dump(-1, ' ', false, handler);
}

// Two json values are compared by content. As soon as one side is text the written forms are
// compared, so `{"a": 1}` as text differs from the same object as json, which is written without
// the space.
bool operator==(const Answer& left, const Answer& right) {
    if (left.value() != nullptr && right.value() != nullptr)
        return *left.value() == *right.value();
    return left.dump() == right.dump();
}

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    if (const auto* text = std::get_if<JsonText>(&answer.content_))
        return out << text->text;
    return out << answer.dump(json::error_handler_t::replace);
}

namespace {

// A queued install's title until its release document is read: its stored entry's, so that
// an install waiting for another is named by its game; else none (the project).
std::string stored_title(RecordStore& store, std::string_view project) {
    const auto entry = store.get(library_kind, project);
    if (entry && *entry && (*entry)->is_object())
        return game_title(**entry, project);
    return {};
}

}  // namespace

Outcome<Answer> run_action(const State& state, const Action& action, Frontend frontend) {
    auto store = KIVO_TRY(RecordStore::open(state.data_directory));
    // The op table says which operations hold "library.lock" and which wait for it in the
    // install queue; the lock's proof reaches only their routes.
    return std::visit(
        [&](const auto& op) -> Outcome<Answer> {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (Op::joins_install_queue) {
                // Joined before the lock, so the lock is free by the time the queue drops
                // the entry.
                Downloads::Ticket ticket = state.downloads.join(
                    op.project, op.version, frontend.events, stored_title(store, op.project));
                const LauncherLock lock = KIVO_TRY(lock_launcher(
                    state.data_directory, ticket.cancellation(), [&ticket] { ticket.waiting(); }));
                ticket.running();
                return Router{state, store, frontend, &ticket}(op, lock.held());
            } else if constexpr (Op::locks_library) {
                const LauncherLock lock = KIVO_TRY(lock_launcher(state.data_directory));
                return Router{state, store, frontend}(op, lock.held());
            } else {
                return Router{state, store, frontend}(op);
            }
        },
        action);
}

namespace {

constexpr const char* arguments_error = "invalid arguments for command \"dispatch\"";

// Admission: a caller that may not run actions learns nothing from the decoder, not even the
// list of operations.
std::optional<Rejection> refusal(const Caller& caller) {
    if (!caller.url)
        return Rejection{caller.url.error()};
    if (!admitted(caller.label, *caller.url))
        return Rejection{"Launcher access denied", FailureKind::refused};
    return std::nullopt;
}

// The action of an argument object, {"action": {...}}.
Outcome<Action> decode_arguments(const json& arguments) {
    if (!arguments.is_object() || !arguments.contains("action"))
        return fail("command \"dispatch\" missing required key \"action\"");
    return decode_action(*arguments.find("action"));
}

}  // namespace

void Dispatcher::dispatch(const Caller& caller, std::string_view arguments,
                          std::function<void(Reply)> done) {
    if (auto refused = refusal(caller))
        return done(std::unexpected(std::move(*refused)));
    auto decoded = [&]() -> Outcome<Action> {
        auto value = parse_json(arguments);
        if (!value)
            return std::unexpected(Failure(value.error()).context(arguments_error));
        return decode_arguments(*value);
    }();
    if (!decoded)
        return done(std::unexpected(undecoded(decoded.error())));
    start(std::move(*decoded), std::move(done));
}

void Dispatcher::dispatch_parsed(const Caller& caller, const json& arguments,
                                 std::function<void(Reply)> done) {
    if (auto refused = refusal(caller))
        return done(std::unexpected(std::move(*refused)));
    auto decoded = [&]() -> Outcome<Action> {
        // Refused as its text would be by `parse_json`, at the same place.
        if (const auto at = json_value_too_deep(arguments, max_json_depth))
            return std::unexpected(Failure(json_too_deep_error(*at)).context(arguments_error));
        return decode_arguments(arguments);
    }();
    if (!decoded)
        return done(std::unexpected(undecoded(decoded.error())));
    start(std::move(*decoded), std::move(done));
}

// Takes the action itself rather than an object with an "action" member, and makes no check of a
// caller. The calling thread blocks until the worker has delivered the reply.
Reply Dispatcher::run_blocking(std::string_view action) {
    auto decoded = decode_action_text(action);
    if (!decoded)
        return std::unexpected(undecoded(decoded.error()));
    std::promise<Reply> promise;
    auto future = promise.get_future();
    start(std::move(*decoded), [&promise](Reply reply) { promise.set_value(std::move(reply)); });
    return future.get();
}

// The task owns the action and the callback but uses the Dispatcher's state and frontend through
// `this`, so the Dispatcher has to outlive it.
void Dispatcher::start(Action action, std::function<void(Reply)> done) {
    pool_.submit([this, action = std::move(action), done = std::move(done)] {
        Reply reply;
        // Without these handlers an exception would leave the task and no reply would be sent,
        // which would keep `run_blocking` waiting.
        try {
            auto outcome = run_action(state_, action, frontend_);
            if (outcome)
                reply = std::move(*outcome);
            else
                reply = std::unexpected(outcome.error().rejection());
        } catch (const std::exception& fault) {
            reply = std::unexpected(
                Rejection{"Action failed unexpectedly: " + std::string(fault.what())});
        } catch (...) {
            reply = std::unexpected(Rejection{"Action failed unexpectedly"});
        }
        // Called outside the try block, so an exception from the callback itself does not lead to
        // a second reply.
        done(std::move(reply));
    });
}

}  // namespace kivo::app
