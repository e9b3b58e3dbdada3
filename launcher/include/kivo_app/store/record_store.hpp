#pragma once

#include "kivo/cancel.hpp"
#include "kivo/sys.hpp"
#include "kivo_client/failure.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kivo::app {

/// The record kinds kept in the store.
inline constexpr std::string_view recipe_kind = "recipe";
inline constexpr std::string_view library_kind = "library";

/// One open connection to "launcher.sqlite3" in the data directory: a single table of
/// compact JSON records keyed by kind and key. Use it from one thread at a time.
class RecordStore {
  public:
    /// Creates the data directory and the database and its table as needed. Fails with
    /// the file-system or SQLite message.
    [[nodiscard]] static Outcome<RecordStore> open(const std::filesystem::path& data_directory);

    RecordStore(RecordStore&& other) noexcept;
    RecordStore& operator=(RecordStore&& other) noexcept;
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;
    ~RecordStore();

    /// The record, or nothing when there is none; stored text that is not JSON fails.
    [[nodiscard]] Outcome<std::optional<nlohmann::json>> get(std::string_view kind,
                                                             std::string_view key);
    /// Writes or replaces the record as compact JSON.
    [[nodiscard]] Outcome<void> put(std::string_view kind, std::string_view key,
                                    const nlohmann::json& value);
    /// Every record of the kind, by ascending key; the first record that is not JSON fails
    /// the whole listing.
    [[nodiscard]] Outcome<std::vector<nlohmann::json>> list(std::string_view kind);
    /// Removes the record; an absent key is no error.
    [[nodiscard]] Outcome<void> remove(std::string_view kind, std::string_view key);
    /// Reads the record, hands it (or nothing) to `change` and writes what that answers, all
    /// in one write transaction: another connection's change of the same record (another
    /// worker, another launcher) waits and never goes missing. A failure of `change` writes
    /// nothing.
    [[nodiscard]] Outcome<nlohmann::json>
    update(std::string_view kind, std::string_view key,
           const std::function<Outcome<nlohmann::json>(std::optional<nlohmann::json>)>& change);

  private:
    explicit RecordStore(sqlite3* db) noexcept : db_(db) {}
    sqlite3* db_;
};

/// Holds the exclusive advisory lock on "library.lock" until dropped.
class LibraryLock {
  public:
    explicit LibraryLock(sys::Fd fd) noexcept : fd_(std::move(fd)) {}

  private:
    sys::Fd fd_;
};

/// Opens "library.lock" in the data directory (created if missing, never truncated) and
/// waits for its exclusive lock, which also holds against other launcher processes.
[[nodiscard]] Outcome<LibraryLock> lock_library(const std::filesystem::path& data_directory);

/// The same for an install or repair that may be cancelled while it waits: when another
/// holder has the lock, `on_wait` runs once at once, and the wait ends with the cancellation
/// error within a tenth of a second of `cancellation` being set.
[[nodiscard]] Outcome<LibraryLock> lock_library(const std::filesystem::path& data_directory,
                                                const Cancellation& cancellation,
                                                const std::function<void()>& on_wait);

/// The `recipes` action: every stored recipe, ordered by project.
[[nodiscard]] Outcome<nlohmann::json> list_recipes(RecordStore& store);

/// The `save` action: checks the project reference, then stores the recipe under it.
[[nodiscard]] Outcome<void> save_recipe(RecordStore& store, const struct Recipe& recipe);

}  // namespace kivo::app
