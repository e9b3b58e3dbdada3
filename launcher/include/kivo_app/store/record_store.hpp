#pragma once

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

}  // namespace kivo::app
