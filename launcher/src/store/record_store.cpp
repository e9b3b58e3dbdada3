#include "kivo_app/store/record_store.hpp"

#include "kivo/channel.hpp"
#include "kivo/checks.hpp"
#include "kivo/json.hpp"
#include "kivo_app/store/recipe.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

// Concurrent writers (other actions, other launcher processes) are ordered by SQLite's own
// file locking; every change is a single statement, except `update`'s read and write, which
// share one write transaction.
namespace kivo::app {

namespace {

constexpr const char* table_statement = "CREATE TABLE IF NOT EXISTS records(kind TEXT,key TEXT,"
                                        "data TEXT NOT NULL,PRIMARY KEY(kind,key))";
constexpr int busy_timeout_ms = 10'000;

Failure sqlite_failure(sqlite3* db) {
    return Failure(sqlite3_errmsg(db));
}

// A prepared statement, finalised when dropped.
class Statement {
  public:
    static Outcome<Statement> prepare(sqlite3* db, std::string_view sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
            SQLITE_OK)
            return std::unexpected(sqlite_failure(db));
        return Statement(db, stmt);
    }
    Statement(Statement&& other) noexcept
        : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    // Binds the texts to the positional parameters, in order.
    template <typename... Texts>
    Outcome<void> bind(const Texts&... texts) {
        int index = 0;
        for (std::string_view text : {std::string_view(texts)...}) {
            if (sqlite3_bind_text64(stmt_, ++index, text.data(), text.size(), SQLITE_TRANSIENT,
                                    SQLITE_UTF8) != SQLITE_OK)
                return std::unexpected(sqlite_failure(db_));
        }
        return {};
    }

    // Steps once: true when a row is ready, false when done.
    Outcome<bool> step() {
        switch (sqlite3_step(stmt_)) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            return std::unexpected(sqlite_failure(db_));
        }
    }

    std::string_view text(int column) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return data == nullptr ? std::string_view()
                               : std::string_view(data, sqlite3_column_bytes(stmt_, column));
    }

  private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

}  // namespace

Outcome<RecordStore> RecordStore::open(const std::filesystem::path& data_directory) {
    KIVO_TRY(sys::create_directories(data_directory));
    // URI names are enabled, so keep a relative name from ever reading as "file:…".
    auto file = data_directory / "launcher.sqlite3";
    if (file.is_relative())
        file = "." / file;
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                           SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
    RecordStore store(db);
    if (opened != SQLITE_OK) {
        if (db == nullptr)
            return fail(sqlite3_errstr(opened));
        return std::unexpected(sqlite_failure(db));
    }
    if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK ||
        sqlite3_exec(db, table_statement, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(sqlite_failure(db));
    return store;
}

RecordStore::RecordStore(RecordStore&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

RecordStore& RecordStore::operator=(RecordStore&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

RecordStore::~RecordStore() {
    sqlite3_close_v2(db_);
}

Outcome<std::optional<nlohmann::json>> RecordStore::get(std::string_view kind,
                                                        std::string_view key) {
    auto stmt =
        KIVO_TRY(Statement::prepare(db_, "SELECT data FROM records WHERE kind=? AND key=?"));
    KIVO_TRY(stmt.bind(kind, key));
    if (!KIVO_TRY(stmt.step()))
        return std::nullopt;
    return KIVO_TRY(parse_json(stmt.text(0)));
}

Outcome<void> RecordStore::put(std::string_view kind, std::string_view key,
                               const nlohmann::json& value) {
    const std::string data = KIVO_TRY(dump_json(value));
    auto stmt = KIVO_TRY(Statement::prepare(
        db_, "INSERT INTO records VALUES(?,?,?) ON CONFLICT(kind,key) DO UPDATE SET "
             "data=excluded.data"));
    KIVO_TRY(stmt.bind(kind, key, data));
    KIVO_TRY(stmt.step());
    return {};
}

Outcome<std::vector<nlohmann::json>> RecordStore::list(std::string_view kind) {
    auto stmt =
        KIVO_TRY(Statement::prepare(db_, "SELECT data FROM records WHERE kind=? ORDER BY key"));
    KIVO_TRY(stmt.bind(kind));
    std::vector<nlohmann::json> values;
    while (KIVO_TRY(stmt.step()))
        values.push_back(KIVO_TRY(parse_json(stmt.text(0))));
    return values;
}

Outcome<void> RecordStore::remove(std::string_view kind, std::string_view key) {
    auto stmt = KIVO_TRY(Statement::prepare(db_, "DELETE FROM records WHERE kind=? AND key=?"));
    KIVO_TRY(stmt.bind(kind, key));
    KIVO_TRY(stmt.step());
    return {};
}

Outcome<nlohmann::json> RecordStore::update(
    std::string_view kind, std::string_view key,
    const std::function<Outcome<nlohmann::json>(std::optional<nlohmann::json>)>& change) {
    // IMMEDIATE takes the write lock before the read, so no other writer slips in between;
    // the busy time-out makes a second writer wait for it.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(sqlite_failure(db_));
    auto written = [&]() -> Outcome<nlohmann::json> {
        auto value = KIVO_TRY(change(KIVO_TRY(get(kind, key))));
        KIVO_TRY(put(kind, key, value));
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            return std::unexpected(sqlite_failure(db_));
        return value;
    }();
    if (!written)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return written;
}

Outcome<LibraryLock> lock_library(const std::filesystem::path& data_directory) {
    auto fd = KIVO_TRY(sys::open(data_directory / "library.lock", O_RDWR | O_CREAT, 0666));
    KIVO_TRY(sys::lock_exclusive(fd));
    return LibraryLock(std::move(fd));
}

namespace {

// A blocking wait for the lock on a thread of its own, so that the waiter can give up: the
// kernel keeps the request in line with other launchers' waits. Giving up interrupts the
// thread's `flock` with `wake_signal` (its handler does nothing and does not restart the
// call) until the thread has ended, and joins it, so no wait outlives the call that started
// it. A lock granted at the moment it was given up on is dropped at once.
struct LockRequest {
    std::mutex mutex;
    std::condition_variable settled;
    bool granted = false;
    int error = 0;
    bool abandoned = false;
    bool finished = false;
};

constexpr auto cancel_poll = std::chrono::milliseconds(100);
constexpr auto interrupt_retry = std::chrono::milliseconds(10);

// SIGURG is ignored by default: a stray one ends nothing, and none is ever sent to us
// otherwise (no socket of ours names an owner for urgent data).
constexpr int wake_signal = SIGURG;

void on_wake_signal(int) {}

void install_wake_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = on_wake_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the blocked flock returns EINTR
        ::sigaction(wake_signal, &action, nullptr);
    });
}

void wait_for_lock(LockRequest& request, int fd) {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, wake_signal);
    ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    int error = 0;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
        std::lock_guard lock(request.mutex);
        if (request.abandoned)
            break;
    }
    std::lock_guard lock(request.mutex);
    if (request.abandoned) {
        if (error == 0)
            ::flock(fd, LOCK_UN);  // granted too late: nobody is waiting for it
    } else {
        request.granted = error == 0;
        request.error = error;
    }
    request.finished = true;
    request.settled.notify_all();
}

}  // namespace

Outcome<LibraryLock> lock_library(const std::filesystem::path& data_directory,
                                  const Cancellation& cancellation,
                                  const std::function<void()>& on_wait) {
    KIVO_TRY(cancellation.check());
    auto fd = KIVO_TRY(sys::open(data_directory / "library.lock", O_RDWR | O_CREAT, 0666));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
        return LibraryLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR)
        return std::unexpected(Failure(Error::last_os_error()));
    if (on_wait)
        on_wait();

    install_wake_handler();
    LockRequest request;
    std::thread waiter(wait_for_lock, std::ref(request), fd.get());
    std::unique_lock lock(request.mutex);
    while (!request.finished && !cancellation.cancelled())
        request.settled.wait_for(lock, cancel_poll);
    if (!request.finished) {
        request.abandoned = true;
        // A signal that comes just before the thread enters flock is lost, so it is sent
        // again until the thread is done.
        while (!request.finished) {
            ::pthread_kill(waiter.native_handle(), wake_signal);
            request.settled.wait_for(lock, interrupt_retry);
        }
    }
    const bool granted = request.granted;
    const int error = request.error;
    lock.unlock();
    waiter.join();
    if (granted)
        return LibraryLock(std::move(fd));
    if (error != 0)
        return std::unexpected(Failure(Error::io(error)));
    return std::unexpected(Failure(cancelled_error()));
}

Outcome<nlohmann::json> list_recipes(RecordStore& store) {
    return nlohmann::json(KIVO_TRY(store.list(recipe_kind)));
}

Outcome<void> save_recipe(RecordStore& store, const Recipe& recipe) {
    KIVO_TRY(check_reference(recipe.project, channel_name(Channel::stable)));
    const auto value = KIVO_TRY(recipe.to_json());
    return store.put(recipe_kind, recipe.project, value);
}

}  // namespace kivo::app
