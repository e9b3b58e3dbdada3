/*
 * Keeps the registry's records in one SQLite database and blob contents as files named by digest
 * in a directory beside it. open() settles directories and permissions first, then the connection
 * and the tables, and hands out a Store that owns the handle. Row reads and writes go through
 * query(), which binds values in order and returns all rows at once; small helpers turn those
 * cells into the result structs. Callers that need several calls to hold together put them between
 * begin() and commit(), with rollback() on failure. Blob files stand outside such a transaction:
 * write_blob() stores the content, own_blob() records who has it.
 */
#include "kivo_devregistry/store.hpp"

#include "kivo/digest.hpp"
#include "kivo/durable.hpp"
#include "kivo/sys.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

// Blobs are written durably: a temporary file with a random name in the blob directory,
// written and flushed, renamed over the digest name, then the directory flushed. The digest
// name therefore only ever holds complete content, and two uploads of the same bytes race
// harmlessly (the last rename wins with identical bytes).
namespace kivo::devregistry {

namespace {

// Run at each open, so IF NOT EXISTS must stay; it also means that editing a table here does not
// change one that already exists. Several inserts below give no column names and depend on the
// column order written here. AUTOINCREMENT keeps seq from being reused, so ordering by seq is
// insertion order.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS publishers(
  name TEXT PRIMARY KEY, token_hash TEXT, recovery_hash TEXT);
CREATE TABLE IF NOT EXISTS blobs(
  name TEXT NOT NULL, digest TEXT NOT NULL, size INTEGER NOT NULL, PRIMARY KEY(name, digest));
CREATE TABLE IF NOT EXISTS releases(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, project TEXT NOT NULL, version TEXT NOT NULL,
  manifest TEXT NOT NULL, private INTEGER NOT NULL, published TEXT NOT NULL,
  UNIQUE(project, version));
CREATE TABLE IF NOT EXISTS stable(project TEXT PRIMARY KEY, version TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS rollouts(
  project TEXT PRIMARY KEY, baseline TEXT NOT NULL, candidate TEXT NOT NULL,
  basis_points INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS transfers(
  transfer TEXT NOT NULL, project TEXT NOT NULL, version TEXT NOT NULL, target TEXT NOT NULL,
  day TEXT NOT NULL, bytes INTEGER NOT NULL, verified INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(transfer, project, version, target, day));
)sql";

// SQLite keeps the message of the latest call on the connection, so this must run before anything
// else uses db.
Error sqlite_error(sqlite3* db) {
    return Error::message(std::string("SQLite: ") + sqlite3_errmsg(db));
}

// Lenient on purpose of shape: a cell that is not text, NULL included, reads as empty. Where NULL
// has to stay distinct, optional_text() is the one to use.
std::string text_of(const Store::Value& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        return *text;
    return {};
}

// NULL or text reads as 0, the same as a stored 0.
std::int64_t int_of(const Store::Value& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value))
        return *number;
    return 0;
}

std::optional<std::string> optional_text(const Store::Value& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        return *text;
    return std::nullopt;
}

// The reverse of optional_text(): nullopt becomes SQL NULL, which is how a stored hash is cleared.
Store::Value optional_value(std::optional<std::string_view> text) {
    if (!text)
        return nullptr;
    return std::string(*text);
}

// Reads by position, so a SELECT that feeds it must list seq, project, version, manifest, private,
// published in that order.
StoredRelease release_of(const std::vector<Store::Value>& row) {
    return StoredRelease{int_of(row[0]),  text_of(row[1]),     text_of(row[2]),
                         text_of(row[3]), int_of(row[4]) != 0, text_of(row[5])};
}

// Takes group and other access away from a file or directory of this user. Files of another
// user are left alone (opening them may still fail later, with SQLite's message).
Result<void> owner_only(const std::filesystem::path& path, mode_t mode) {
    struct stat info {};
    // A missing file counts as success, because the -wal, -shm and -journal files exist only at
    // times.
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT ? Result<void>() : std::unexpected(Error::last_os_error());
    // The mask picks the group and other bits: 0644 & 077 is 044, so the file is changed, while
    // 0600 or 0500 gives 0 and keeps its mode.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) == 0)
        return {};
    if (::chmod(path.c_str(), mode) != 0)
        return std::unexpected(Error::last_os_error());
    return {};
}

// Publisher secrets are stored only as digests, but releases, accounts and statistics are
// still no business of other users: every file is made owner-only whatever the umask, and a
// data directory of this user is tightened. SQLite gives the -wal and -shm files the mode
// of the database file, so that file is made first, owner-only.
Result<void> prepare_data_directory(const std::filesystem::path& data_directory,
                                    const std::filesystem::path& database) {
    KIVO_TRY(sys::create_directories(data_directory / "blobs", 0700));
    KIVO_TRY(owner_only(data_directory, 0700));
    KIVO_TRY(owner_only(data_directory / "blobs", 0700));
    // The 0600 matters only when this call creates the file; an existing database keeps its mode
    // here and is tightened by the loop below.
    KIVO_TRY(sys::open(database, O_RDWR | O_CREAT, 0600));
    for (const auto* suffix : {"", "-wal", "-shm", "-journal"})
        KIVO_TRY(owner_only(database.string() + suffix, 0600));
    return {};
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    // The text is 20 characters, such as 1970-01-01T00:00:00Z for time 0, and fits the array with
    // its terminator. With its fixed width, it sorts as text in time order.
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text.data();
}

}  // namespace

Store::Store(sqlite3* db, std::filesystem::path blobs) noexcept
    : db_(db), blobs_(std::move(blobs)) {}

// The source gives up its handle, so only one of the two objects closes the connection. open()
// depends on this when it returns its local Store.
Store::Store(Store&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), blobs_(std::move(other.blobs_)) {}

Store::~Store() {
    // Closing a null handle does nothing, which covers a moved-from Store.
    sqlite3_close_v2(db_);
}

Result<Store> Store::open(const std::filesystem::path& data_directory) {
    auto file = std::filesystem::absolute(data_directory / "registry.sqlite3");
    KIVO_TRY(prepare_data_directory(data_directory, file));
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use one
    // Store at the same time.
    const int opened =
        sqlite3_open_v2(file.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes ownership before the result is checked: SQLite usually hands out a handle even when
    // opening fails, and that handle has to be closed on the error returns too.
    Store store(db, data_directory / "blobs");
    if (opened != SQLITE_OK) {
        // Without a handle there is no connection to ask for a message, so the text comes from the
        // result code alone.
        if (db == nullptr)
            return std::unexpected(Error::message(sqlite3_errstr(opened)));
        return std::unexpected(sqlite_error(db));
    }
    // The timeout of 10 seconds comes first so that the switch to WAL and the table creation
    // already wait for another connection's lock. With WAL and synchronous=NORMAL a power loss may
    // undo the last commits but does not corrupt the database.
    if (sqlite3_busy_timeout(db, 10'000) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                     nullptr) != SQLITE_OK ||
        sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(sqlite_error(db));
    return store;
}

// Prepares, binds, steps to the end and collects the rows in memory, so a large result costs its
// full size. Only the first statement in sql runs. Values bind to the "?" marks from left to
// right; a mark without a value stays NULL, and a value too many is an error.
Result<std::vector<std::vector<Store::Value>>> Store::query(std::string_view sql,
                                                            const std::vector<Value>& params) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK)
        return std::unexpected(sqlite_error(db_));
    // Finalizes on every return below. The error text is built before that happens, while the
    // connection still holds it.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
    int index = 0;
    for (const auto& param : params) {
        // SQLite numbers parameters from 1, so the increment comes before the bind.
        ++index;
        int bound = SQLITE_OK;
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
        if (const auto* text = std::get_if<std::string>(&param))
            bound = sqlite3_bind_text64(raw, index, text->data(), text->size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8);
        else if (const auto* number = std::get_if<std::int64_t>(&param))
            bound = sqlite3_bind_int64(raw, index, *number);
        else
            bound = sqlite3_bind_null(raw, index);
        if (bound != SQLITE_OK)
            return std::unexpected(sqlite_error(db_));
    }
    std::vector<std::vector<Value>> rows;
    for (;;) {
        const int stepped = sqlite3_step(raw);
        if (stepped == SQLITE_DONE)
            return rows;
        // Busy, constraint and other failures end here, and rows gathered so far are dropped.
        if (stepped != SQLITE_ROW)
            return std::unexpected(sqlite_error(db_));
        auto& row = rows.emplace_back();
        for (int column = 0; column < sqlite3_column_count(raw); ++column) {
            switch (sqlite3_column_type(raw, column)) {
            case SQLITE_NULL:
                row.emplace_back(nullptr);
                break;
            case SQLITE_INTEGER:
                row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(raw, column)));
                break;
            default: {
                // Asking for the text first matters: the call may convert the cell, and the byte
                // count below is then that of the converted text. Using the count keeps text with
                // embedded zero bytes whole.
                const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
                row.emplace_back(data == nullptr
                                     ? std::string()
                                     : std::string(data, sqlite3_column_bytes(raw, column)));
            }
            }
        }
    }
}

// IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at the
// first write after some reads. Transactions do not nest: a second begin() before commit() or
// rollback() fails.
Result<void> Store::begin() {
    KIVO_TRY(query("BEGIN IMMEDIATE", {}));
    return {};
}

// A COMMIT that fails can leave the transaction open, so rollback() is still needed then.
Result<void> Store::commit() {
    KIVO_TRY(query("COMMIT", {}));
    return {};
}

void Store::rollback() noexcept {
    // Nothing to do when no transaction is open; the error that led here is reported instead.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Nullopt means no such publisher; a publisher whose hashes are NULL comes back with those fields
// empty.
Result<std::optional<Publisher>> Store::publisher(std::string_view name) {
    const auto rows =
        KIVO_TRY(query("SELECT name, token_hash, recovery_hash FROM publishers WHERE name=?",
                       {std::string(name)}));
    if (rows.empty())
        return std::nullopt;
    return Publisher{text_of(rows[0][0]), optional_text(rows[0][1]), optional_text(rows[0][2])};
}

// The first claim of a name wins. The insert and the test for an existing name are one statement,
// so of two racing claims just one gets true, and the loser's hashes are not stored.
Result<bool> Store::claim(std::string_view name, std::string_view token_hash,
                          std::string_view recovery_hash) {
    KIVO_TRY(query("INSERT INTO publishers VALUES(?,?,?) ON CONFLICT(name) DO NOTHING",
                   {std::string(name), std::string(token_hash), std::string(recovery_hash)}));
    // DO NOTHING changes 0 rows for a taken name, a fresh insert 1. No other statement may run on
    // the connection in between.
    return sqlite3_changes(db_) == 1;
}

// Nullopt clears the token. An unknown name updates no row and still reports success.
Result<void> Store::set_token(std::string_view name, std::optional<std::string_view> token_hash) {
    KIVO_TRY(query("UPDATE publishers SET token_hash=? WHERE name=?",
                   {optional_value(token_hash), std::string(name)}));
    return {};
}

Result<void> Store::set_recovery(std::string_view name,
                                 std::optional<std::string_view> recovery_hash) {
    KIVO_TRY(query("UPDATE publishers SET recovery_hash=? WHERE name=?",
                   {optional_value(recovery_hash), std::string(name)}));
    return {};
}

std::filesystem::path Store::blob_path(std::string_view digest) const {
    return blobs_ / std::string(digest);
}

Result<std::string> Store::read_blob(std::string_view digest) const {
    return sys::read_file(blob_path(digest));
}

Result<void> Store::write_blob(std::string_view digest, std::string_view bytes) {
    const auto final_path = blob_path(digest);
    struct stat info {};
    // lstat does not follow a symbolic link, so a link under the digest name is not taken for
    // stored content. The size test spares reading and hashing a file that cannot match.
    if (::lstat(final_path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) == bytes.size()) {
        // Deduplicated, unless the stored copy was damaged since.
        auto stored = read_blob(digest);
        if (stored && kivo::digest(*stored) == digest)
            return {};
    }
    // Also reached when the stored copy has another size, cannot be read or hashes differently; it
    // is then replaced. Nothing here compares bytes with digest, so the caller must pass a
    // matching pair.
    return durable::replace_file(blobs_, digest, bytes, 0600);
}

// One digest may belong to several names, each with its own row. Repeating a pair keeps the size
// recorded first.
Result<void> Store::own_blob(std::string_view name, std::string_view digest, std::uint64_t size) {
    KIVO_TRY(query("INSERT INTO blobs VALUES(?,?,?) ON CONFLICT(name, digest) DO NOTHING",
                   {std::string(name), std::string(digest), static_cast<std::int64_t>(size)}));
    return {};
}

// Answers for this name only: a blob held just by another name gives nullopt.
Result<std::optional<std::uint64_t>> Store::owned_blob(std::string_view name,
                                                       std::string_view digest) {
    const auto rows = KIVO_TRY(query("SELECT size FROM blobs WHERE name=? AND digest=?",
                                     {std::string(name), std::string(digest)}));
    if (rows.empty())
        return std::nullopt;
    return static_cast<std::uint64_t>(int_of(rows[0][0]));
}

Result<std::optional<StoredRelease>> Store::release(std::string_view project,
                                                    std::string_view version) {
    const auto rows = KIVO_TRY(query("SELECT seq, project, version, manifest, private, published "
                                     "FROM releases WHERE project=? AND version=?",
                                     {std::string(project), std::string(version)}));
    if (rows.empty())
        return std::nullopt;
    return release_of(rows[0]);
}

Result<std::vector<StoredRelease>> Store::releases(std::string_view project) {
    const auto rows = KIVO_TRY(query("SELECT seq, project, version, manifest, private, published "
                                     "FROM releases WHERE project=? ORDER BY seq",
                                     {std::string(project)}));
    std::vector<StoredRelease> out;
    for (const auto& row : rows)
        out.push_back(release_of(row));
    return out;
}

// Unlike the upserts here, this has no conflict clause: a version already present for the project
// makes it fail with SQLite's message, and the stored release stays as it was.
Result<void> Store::insert_release(std::string_view project, std::string_view version,
                                   std::string_view manifest, bool is_private) {
    KIVO_TRY(query("INSERT INTO releases(project, version, manifest, private, published) "
                   "VALUES(?,?,?,?,?)",
                   {std::string(project), std::string(version), std::string(manifest),
                    std::int64_t{is_private ? 1 : 0}, utc_now()}));
    return {};
}

Result<std::optional<std::string>> Store::stable(std::string_view project) {
    const auto rows =
        KIVO_TRY(query("SELECT version FROM stable WHERE project=?", {std::string(project)}));
    if (rows.empty())
        return std::nullopt;
    return text_of(rows[0][0]);
}

// The project is the key, so a second call replaces the version. Whether that version has a
// release is not checked here.
Result<void> Store::set_stable(std::string_view project, std::string_view version) {
    KIVO_TRY(query("INSERT INTO stable VALUES(?,?) ON CONFLICT(project) DO UPDATE SET "
                   "version=excluded.version",
                   {std::string(project), std::string(version)}));
    return {};
}

// Pages by key: the caller passes the last project it got as after. With a, b and c stored, after
// "a" and limit 1 give b, then after "b" gives c. Rows added or removed between pages do not shift
// the rest.
Result<std::vector<std::string>> Store::stable_projects(std::string_view after,
                                                        std::int64_t limit) {
    const auto rows =
        KIVO_TRY(query("SELECT project FROM stable WHERE project > ? ORDER BY project LIMIT ?",
                       {std::string(after), limit}));
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(text_of(row[0]));
    return out;
}

Result<std::optional<Rollout>> Store::rollout(std::string_view project) {
    const auto rows =
        KIVO_TRY(query("SELECT baseline, candidate, basis_points FROM rollouts WHERE project=?",
                       {std::string(project)}));
    if (rows.empty())
        return std::nullopt;
    return Rollout{text_of(rows[0][0]), text_of(rows[0][1]), int_of(rows[0][2])};
}

// A project has at most one rollout; a new one overwrites all three values together.
Result<void> Store::set_rollout(std::string_view project, const Rollout& rollout) {
    KIVO_TRY(
        query("INSERT INTO rollouts VALUES(?,?,?,?) ON CONFLICT(project) DO UPDATE SET "
              "baseline=excluded.baseline, candidate=excluded.candidate, "
              "basis_points=excluded.basis_points",
              {std::string(project), rollout.baseline, rollout.candidate, rollout.basis_points}));
    return {};
}

// Succeeds as well when the project has no rollout.
Result<void> Store::clear_rollout(std::string_view project) {
    KIVO_TRY(query("DELETE FROM rollouts WHERE project=?", {std::string(project)}));
    return {};
}

Result<void> Store::count_transfer(std::string_view transfer, std::string_view project,
                                   std::string_view version, std::string_view target,
                                   std::string_view day, std::uint64_t bytes) {
    // Adds up pieces of one transfer: 100 bytes and then 50 on the same day leave one row with
    // 150. The same transfer on the next day gets a row of its own, and verified keeps its value
    // on an update.
    KIVO_TRY(query("INSERT INTO transfers(transfer, project, version, target, day, bytes) "
                   "VALUES(?,?,?,?,?,?) ON CONFLICT(transfer, project, version, target, day) "
                   "DO UPDATE SET bytes=bytes+excluded.bytes",
                   {std::string(transfer), std::string(project), std::string(version),
                    std::string(target), std::string(day), static_cast<std::int64_t>(bytes)}));
    return {};
}

// False means that no bytes were counted for this transfer and project; true covers both a first
// and a repeated receipt.
Result<bool> Store::verify_transfer(std::string_view transfer, std::string_view project) {
    // Newest day first, so rows[0] is the row to mark. The rowid names that one row without its
    // five-part key, which needs the table to remain an ordinary rowid table.
    const auto rows = KIVO_TRY(query("SELECT rowid, verified FROM transfers WHERE transfer=? AND "
                                     "project=? ORDER BY day DESC",
                                     {std::string(transfer), std::string(project)}));
    if (rows.empty())
        return false;
    for (const auto& row : rows) {
        if (int_of(row[1]) != 0)
            return true;  // a repeated receipt counts once
    }
    // Only one row is marked even when the transfer spans days, so that the sum in analytics()
    // counts it once.
    KIVO_TRY(query("UPDATE transfers SET verified=1 WHERE rowid=?", {int_of(rows[0][0])}));
    return true;
}

Result<std::vector<AnalyticsRow>> Store::analytics(std::string_view project,
                                                   std::string_view first_day) {
    // Since verified is 0 or 1, its sum is the number of verified transfers: rows of 100 and 50
    // bytes in one group, one of them verified, give 150 and 1. Days compare as text, so first_day
    // must have the form of the stored days.
    const auto rows = KIVO_TRY(query(
        "SELECT day, version, target, SUM(bytes), SUM(verified) FROM transfers "
        "WHERE project=? AND day>=? GROUP BY day, version, target ORDER BY day DESC, version, "
        "target",
        {std::string(project), std::string(first_day)}));
    std::vector<AnalyticsRow> out;
    for (const auto& row : rows)
        out.push_back(AnalyticsRow{text_of(row[0]), text_of(row[1]), text_of(row[2]),
                                   int_of(row[3]), int_of(row[4])});
    return out;
}

}  // namespace kivo::devregistry
