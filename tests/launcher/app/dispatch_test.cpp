/*
 * Tests how launcher actions are admitted, decoded, run and answered. Most tests send an action
 * with its caller to a Dispatcher and wait for the reply, which arrives through a callback that
 * call() turns into a future. Failures built with failed() are compared whole, so both text and
 * kind must match. Two tests check the worker pool by itself: that its tasks overlap and that its
 * threads are gone with it. The last one runs decoded actions directly, to see what is handed to
 * the desktop.
 */
#include "../../support/folders.hpp"
#include "../../support/process.hpp"
#include "../../support/recording_desktop.hpp"
#include "../../support/temp_dir.hpp"
#include "kivo_app/app/dispatch.hpp"
#include "kivo_app/store/launcher_lock.hpp"
#include "kivo_app/store/record_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <sys/utsname.h>

namespace {

using namespace kivo::app;
using kivo::Failure;
using kivo::Rejection;
using kivo::test::TempDir;
using nlohmann::json;

// The reply of a failed action: its text and its kind.
Reply failed(std::string text, kivo::FailureKind kind) {
    return std::unexpected(Rejection{std::move(text), kind});
}
using namespace std::chrono_literals;

const Caller page{"main", std::string("kivo://localhost/index.html")};

// Dispatches like the page does and returns a future of the reply.
std::future<Reply> call(Dispatcher& dispatcher, const Caller& caller, const json& action) {
    // Shared between this function and the callback, which may run after call() has returned and
    // its locals are gone. The future is taken before the dispatch, since the promise may be
    // fulfilled at once.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    dispatcher.dispatch(caller, json{{"action", action}}.dump(),
                        [promise](Reply reply) { promise->set_value(std::move(reply)); });
    return future;
}

TEST(Admission, OnlyTheMainWindowOnTheEmbeddedPage) {
    struct Case {
        const char* label;
        const char* url;
        bool admitted;
    };
    // Label, scheme and host must match exactly, capitals in the label included. A port or a user
    // name is refused even with the right host, and so is an address without the double slash.
    // Path, query and fragment may vary.
    const Case cases[] = {
        {"main", "kivo://localhost/index.html", true},
        {"main", "kivo://localhost/", true},
        {"main", "kivo://localhost/index.html?x=1#top", true},
        {"game-1", "kivo://localhost/index.html", false},
        {"Main", "kivo://localhost/index.html", false},
        {"", "kivo://localhost/index.html", false},
        {"main", "https://localhost/index.html", false},
        {"main", "http://localhost/", false},
        {"main", "kivo://localhost.example/", false},
        {"main", "kivo://evil/", false},
        {"main", "kivo://localhost:8080/", false},
        {"main", "kivo://user@localhost/", false},
        {"main", "about:blank", false},
        {"main", "", false},
        {"main", "kivo:/localhost", false},
    };
    for (const auto& [label, url, expected] : cases)
        EXPECT_EQ(admitted(label, url), expected) << label << " " << url;
}

// This machine's key as the kernel names it: the system in lower case, "-", the processor.
std::string machine_key() {
    utsname name{};
    ::uname(&name);
    std::string system = name.sysname;
    std::transform(system.begin(), system.end(), system.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Two of the kernel's names are changed: Darwin on arm64 gives `macos-aarch64`, while Linux on
    // x86_64 stays `linux-x86_64`.
    return (system == "darwin" ? "macos" : system) + "-" +
           (std::string(name.machine) == "arm64" ? "aarch64" : name.machine);
}

TEST(Dispatch, HostAnswersThisMachinesTargetKey) {
    TempDir dir;
    // Declared after the folder and before the dispatcher. Locals are destroyed in reverse, so the
    // dispatcher goes first and the folder last; the other dispatcher tests keep this order too.
    State state{dir / "data"};
    Dispatcher dispatcher(state);
    EXPECT_EQ(call(dispatcher, page, {{"op", "host"}}).get(), Reply(json(machine_key())));
    // The answer holds nothing from the store, yet the store was opened, and its folder made, on
    // the way.
    EXPECT_TRUE(std::filesystem::exists(dir / "data/launcher.sqlite3"));
}

TEST(Dispatch, EvenHostFailsWhenTheStoreCannotOpen) {
    TempDir dir;
    std::ofstream(dir / "data") << "not a directory";
    State state{dir / "data/inner"};
    Dispatcher dispatcher(state);
    EXPECT_EQ(call(dispatcher, page, {{"op", "host"}}).get(),
              failed("Not a directory (os error 20)", kivo::FailureKind::failed));
}

TEST(Dispatch, TheAccessCheckComesBeforeDecoding) {
    TempDir dir;
    State state{dir.path()};
    Dispatcher dispatcher(state);
    const Caller game{"game-1", std::string("https://games.example/")};
    // Has the right label, but its address could not be read. The reason is passed on as the
    // reply, with the kind `failed` and not `refused`.
    const Caller unreadable{"main", std::unexpected(std::string("web view is gone"))};
    // Whatever a caller that is not admitted sends, it hears only that it is not admitted.
    for (const json& action : {json{{"op", "host"}}, json{{"op", "fly"}}, json("host")}) {
        EXPECT_EQ(call(dispatcher, game, action).get(),
                  failed("Launcher access denied", kivo::FailureKind::refused))
            << action;
        EXPECT_EQ(call(dispatcher, unreadable, action).get(),
                  failed("web view is gone", kivo::FailureKind::failed))
            << action;
    }
    std::promise<Reply> promise;
    // Cut-off JSON, which call() cannot send because it writes out a complete value. The same
    // denial shows that the caller is checked before the text is parsed.
    dispatcher.dispatch(game, "{\"action\":", [&](Reply r) { promise.set_value(std::move(r)); });
    EXPECT_EQ(promise.get_future().get(),
              failed("Launcher access denied", kivo::FailureKind::refused));
    // A denied call never touches the store.
    EXPECT_FALSE(std::filesystem::exists(dir / "launcher.sqlite3"));
    // The page itself still hears the decoder.
    auto unknown = call(dispatcher, page, {{"op", "fly"}}).get();
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().message.starts_with(
        "invalid argument \"action\" for command \"dispatch\""));
    EXPECT_EQ(unknown.error().kind, kivo::FailureKind::invalid_input);
}

TEST(Dispatch, ArgumentsMustCarryAnAction) {
    TempDir dir;
    State state{dir.path()};
    Dispatcher dispatcher(state);
    // A missing action, a wrong type and broken JSON all end as invalid input that names the
    // command, and the reply still comes through the callback.
    for (const char* arguments : {"{}", "[]", "{\"action\":", "\"host\""}) {
        std::promise<Reply> promise;
        dispatcher.dispatch(page, arguments, [&](Reply r) { promise.set_value(std::move(r)); });
        auto reply = promise.get_future().get();
        ASSERT_FALSE(reply) << arguments;
        EXPECT_NE(reply.error().message.find("\"dispatch\""), std::string::npos)
            << reply.error().message;
        EXPECT_EQ(reply.error().kind, kivo::FailureKind::invalid_input);
    }
}

// The window hands its bridge message's arguments on parsed; they are answered and refused
// exactly as their text would be, a value nested too deep at the same column.
TEST(Dispatch, ParsedArgumentsAreAnsweredAsTheirText) {
    TempDir dir;
    State state{dir.path()};
    Dispatcher dispatcher(state);
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // The last text puts brackets inside a string and an escaped quote in a key ahead of the deep
    // value; neither may count as nesting or shift the column. Its keys are in alphabetical order
    // without spaces, as json writes them, so writing the parsed value out gives the same text
    // again and a column means the same place in both.
    const std::string texts[] = {
        R"({"action":{"op":"host"}})",
        R"({"action":{"op":"fly"}})",
        R"({"action":{"op":"game","project":5}})",
        "{}",
        "[]",
        "\"host\"",
        R"({"action":{"op":"host","x":)" + deep + "}}",
        R"({"a":[1,2.5,"]x[",{"k\"":null}],"action":{"op":"host","z":)" + deep + "}}",
    };
    for (const auto& text : texts) {
        std::promise<Reply> from_text, from_value;
        dispatcher.dispatch(page, text, [&](Reply r) { from_text.set_value(std::move(r)); });
        dispatcher.dispatch_parsed(page, json::parse(text),
                                   [&](Reply r) { from_value.set_value(std::move(r)); });
        EXPECT_EQ(from_value.get_future().get(), from_text.get_future().get()) << text;
    }
    std::promise<Reply> denied;
    dispatcher.dispatch_parsed({"game-1", std::string("https://games.example/")},
                               json::parse(R"({"action":{"op":"host"}})"),
                               [&](Reply r) { denied.set_value(std::move(r)); });
    EXPECT_EQ(denied.get_future().get(),
              failed("Launcher access denied", kivo::FailureKind::refused));
}

TEST(Dispatch, SaveAndRecipesKeepRecipes) {
    TempDir dir;
    State state{dir.path()};
    Dispatcher dispatcher(state);
    EXPECT_EQ(call(dispatcher, page, {{"op", "recipes"}}).get(), Reply(json::array()));
    EXPECT_EQ(call(dispatcher, page,
                   {{"op", "save"}, {"recipe", {{"project", "a/game"}, {"notes", "x"}}}})
                  .get(),
              Reply(json(nullptr)));
    auto reply = call(dispatcher, page, {{"op", "recipes"}}).get();
    ASSERT_TRUE(reply);
    const json listed = reply->to_json();
    ASSERT_EQ(listed.size(), 1u);
    // Two fields were saved and twelve come back: a recipe is completed with the fields it was not
    // given.
    EXPECT_EQ(listed[0].size(), 12u);
    EXPECT_EQ(call(dispatcher, page, {{"op", "save"}, {"recipe", {{"project", "game"}}}}).get(),
              failed("Expected namespace/project", kivo::FailureKind::invalid_input));
}

// Having nothing to cancel counts as success, so a page may send this without knowing whether a
// build has just ended.
TEST(Dispatch, CancelWithNoBuildRunningAnswersNull) {
    TempDir dir;
    State state{dir.path()};
    Dispatcher dispatcher(state);
    EXPECT_EQ(call(dispatcher, page, {{"op", "cancel"}}).get(), Reply(json(nullptr)));
}

TEST(Dispatch, LibraryActionsWaitForTheLockWhileOthersRunOn) {
    TempDir dir;
    kivo::test::ScopedEnv home("HOME", dir.path().c_str());
    State state{dir.path(),
                kivo::client::RegistryClient().with_folders(kivo::test::home_folders())};
    Dispatcher dispatcher(state);
    auto held = lock_launcher(dir.path());
    ASSERT_TRUE(held);

    auto pin = call(dispatcher, page, {{"op", "pin"}, {"project", "a/b"}, {"pin", true}});
    auto uninstall = call(dispatcher, page, {{"op", "uninstall"}, {"project", "a/b"}});
    // Waits until both are really blocked on the lock file. Without this the timeouts below would
    // prove nothing, since the two actions might merely not have started.
    ASSERT_TRUE(kivo::test::comes_to_wait_for_lock(dir / "library.lock", 2))
        << "pin and uninstall did not both block on the library lock";
    // Actions without the lock are not held up by the waiting ones.
    EXPECT_EQ(call(dispatcher, page, {{"op", "host"}}).get(), Reply(json(machine_key())));
    EXPECT_EQ(pin.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(uninstall.wait_for(0ms), std::future_status::timeout);

    // Assigning an error destroys the lock that `held` contained, which releases it. Nothing here
    // fixes which of the two actions goes first, so the replies below have to hold in either
    // order.
    held = std::unexpected(Failure("released"));
    EXPECT_EQ(pin.get(), Reply(json(nullptr)));
    EXPECT_EQ(uninstall.get(), failed("Game is not in your library", kivo::FailureKind::not_found));
}

TEST(WorkerPool, NeverSerialisesTasks) {
    // Each task waits for all the others to start: with any serialisation this would hang.
    constexpr int tasks = 16;
    std::promise<void> all_started;
    std::shared_future<void> started = all_started.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> finished{0};
    {
        // The pool's destructor waits for its tasks, so `finished` is complete after this block.
        // The tasks refer to the locals above, which therefore have to be declared outside it.
        WorkerPool pool;
        for (int i = 0; i < tasks; ++i)
            pool.submit([&] {
                // Exactly one task sees the full count, so the promise is fulfilled once; a second
                // set_value would throw.
                if (++running == tasks)
                    all_started.set_value();
                started.wait();
                ++finished;
            });
    }
    EXPECT_EQ(finished, tasks);
}

// What a library keeps per thread (OpenSSL's error state) is freed when the thread ends: a
// thread-local whose destructor takes a while stands for it.
std::atomic<int> threads_ended{0};
// The sleep comes before the count, so a pool that waits for its tasks but not for its threads
// would be caught with too low a number. `used` keeps threads that ran no task of the test, such
// as the main one, out of the count.
struct PerThreadState {
    bool used = false;
    ~PerThreadState() {
        if (!used)
            return;
        std::this_thread::sleep_for(100ms);
        ++threads_ended;
    }
};
thread_local PerThreadState per_thread;

TEST(WorkerPool, EveryWorkerHasEndedWhenThePoolIsGone) {
    // Three tasks that wait for each other, so each has a worker of its own.
    constexpr int tasks = 3;
    // The counter is global, so a repeated run would otherwise start from the last run's total.
    threads_ended = 0;
    std::atomic<int> running{0};
    std::promise<void> all_started;
    std::shared_future<void> started = all_started.get_future().share();
    {
        WorkerPool pool;
        for (int i = 0; i < tasks; ++i)
            pool.submit([&] {
                per_thread.used = true;
                if (++running == tasks)
                    all_started.set_value();
                started.wait();
            });
    }
    EXPECT_EQ(threads_ended, tasks);
}

}  // namespace

TEST(Dispatch, ABuildsWholeLogIsNamedAndOpenedThroughTheDesktop) {
    TempDir dir;
    State state{dir.path()};
    kivo::test::RecordingDesktop desktop;
    JsonLinesEventSink events{std::cerr};
    // Decodes and runs an action on the calling thread, past the dispatcher and its access check,
    // so that the recording desktop can be passed in. A failure is converted to a Rejection, which
    // lets it be compared with failed() here too.
    const auto run = [&](const json& action) -> Reply {
        auto decoded = decode_action(action);
        EXPECT_TRUE(decoded) << decoded.error().render();
        auto outcome = run_action(state, *decoded, Frontend{desktop, events});
        if (!outcome)
            return std::unexpected(outcome.error().rejection());
        return *outcome;
    };
    const auto log = dir / "build-logs/mystudio/game.log";
    EXPECT_EQ(run({{"op", "build_log"}, {"project", "mystudio/game"}}),
              Reply(json{{"path", log.string()}, {"exists", false}}));
    // Asking for the path alone succeeds without a log, but opening one that is not there fails,
    // and nothing is handed to the desktop.
    EXPECT_EQ(run({{"op", "build_log"}, {"project", "mystudio/game"}, {"open", true}}),
              failed("No build log of this project yet", kivo::FailureKind::not_found));
    EXPECT_TRUE(desktop.files.empty());

    const json recipe{{"project", "mystudio/game"},
                      {"directory", dir.path().string()},
                      {"executable", "sh"},
                      {"args", {"-c", "echo built"}}};
    // The action returns only when the build has finished, so the log can be read right after it.
    ASSERT_EQ(run({{"op", "build"}, {"recipe", recipe}}),
              Reply(json("Build completed with exit status 0")));
    std::ifstream written(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "built\n");
    EXPECT_EQ(run({{"op", "build_log"}, {"project", "mystudio/game"}, {"open", true}}),
              Reply(json{{"path", log.string()}, {"exists", true}}));
    EXPECT_EQ(desktop.files, std::vector<std::filesystem::path>{log});

    // A project that is no checked reference never names a folder.
    for (const std::string project : {"", "../../etc", "a/b/c"})
        EXPECT_EQ(
            run({{"op", "build_log"}, {"project", project}}),
            Reply(json{{"path", (dir / "build-logs/unnamed.log").string()}, {"exists", false}}))
            << project;
}
