/*
 * Stores JSON values as text in a single SQLite table, addressed by kind and key. Each operation
 * prepares its own statement, binds the texts, steps it and finalises it on return, so no
 * statement outlives its call. Values are dumped on the way in and parsed on the way out, and
 * SQLite errors become failures carrying the connection's message. The store owns its connection,
 * and a move hands it over.
 */
#include "kivo_app/store/record_store.hpp"

#include "kivo/json.hpp"
#include "kivo/sys.hpp"

#include <sqlite3.h>

#include <memory>
#include <utility>

// Concurrent writers (other actions, other launcher processes) are ordered by SQLite's own
// file locking; every change is a single statement, except `update`'s read and write, which
// share one write transaction.
namespace kivo::app {

namespace {

// Runs at every open, hence IF NOT EXISTS. The primary key over both columns is what the ON
// CONFLICT clause in `put` relies on.
constexpr const char* table_statement = "CREATE TABLE IF NOT EXISTS records(kind TEXT,key TEXT,"
                                        "data TEXT NOT NULL,PRIMARY KEY(kind,key))";
// How long a call waits for another connection's lock before it fails as busy: 10 seconds.
constexpr int busy_timeout_ms = 10'000;

// The message belongs to the connection's latest call, so take it before making another call on
// `db`.
Failure sqlite_failure(sqlite3* db) {
    return Failure(sqlite3_errmsg(db));
}

// A prepared statement, finalised when dropped.
class Statement {
  public:
    static Outcome<Statement> prepare(sqlite3* db, std::string_view sql) {
        sqlite3_stmt* stmt = nullptr;
        // The length is passed because a string_view need not end in a null byte. On failure
        // `stmt` stays null, so there is nothing to finalise.
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
            SQLITE_OK)
            return std::unexpected(sqlite_failure(db));
        return Statement(db, stmt);
    }
    // The source is left with null, which sqlite3_finalize ignores, so the statement is finalised
    // once.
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
            // SQLite numbers parameters from 1, hence the increment before use. SQLITE_TRANSIENT
            // makes it copy the text, so the caller's views need not outlive this call.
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

    // The view is valid only until the next step or the end of the statement, so callers parse it
    // at once. The text must be fetched before its byte count, as fetching may convert the value
    // and change its length. SQL NULL gives an empty view.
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
    // Takes ownership before the result is checked, because a failed open usually still yields a
    // handle that must be closed. The handle is null only when SQLite could not allocate it, and
    // then the message comes from the result code.
    RecordStore store(db);
    if (opened != SQLITE_OK) {
        if (db == nullptr)
            return fail(sqlite3_errstr(opened));
        return std::unexpected(sqlite_failure(db));
    }
    // The time-out is set first so that creating the table also waits for another launcher's lock.
    if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK ||
        sqlite3_exec(db, table_statement, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(sqlite_failure(db));
    return store;
}

RecordStore::RecordStore(RecordStore&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

RecordStore& RecordStore::operator=(RecordStore&& other) noexcept {
    // Without this test a self-move would close the connection and then keep the dead handle.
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
    // No matching row is not an error: the caller gets an empty optional.
    if (!KIVO_TRY(stmt.step()))
        return std::nullopt;
    return KIVO_TRY(parse_json(stmt.text(0)));
}

Outcome<void> RecordStore::put(std::string_view kind, std::string_view key,
                               const nlohmann::json& value) {
    // Dumped before any SQL runs, so a value that cannot be written as text leaves the old record
    // in place.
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
    // Succeeds for an absent record too, since a DELETE that matches nothing still ends in
    // SQLITE_DONE.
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
    // In this lambda a failing KIVO_TRY leaves only the lambda, so the rollback below still runs.
    // `change` must not call `update` on the same store, because SQLite refuses a BEGIN inside an
    // open transaction.
    auto written = [&]() -> Outcome<nlohmann::json> {
        auto value = KIVO_TRY(change(KIVO_TRY(get(kind, key))));
        KIVO_TRY(put(kind, key, value));
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            return std::unexpected(sqlite_failure(db_));
        return value;
    }();
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // then fail. The error was captured before this call, and the rollback's own result is ignored
    // because SQLite may already have rolled back.
    if (!written)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return written;
}

}  // namespace kivo::app
