#pragma once

#include "kivo/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace kivo::devregistry {

/// A publisher account: the namespace and the SHA-256 digests of its credentials. A revoked
/// key or a used recovery code is absent.
struct Publisher {
    std::string name;
    std::optional<std::string> token_hash;
    std::optional<std::string> recovery_hash;
};

/// One stored release: the validated manifest as compact JSON plus what the registry keeps
/// beside it.
struct StoredRelease {
    std::int64_t seq = 0;  // publication order within the registry
    std::string project;
    std::string version;
    std::string manifest;
    bool is_private = false;
    std::string published;  // UTC, ISO 8601
};

/// A staged rollout of one project.
struct Rollout {
    std::string baseline;
    std::string candidate;
    std::int64_t basis_points = 0;
};

/// One row of download statistics.
struct AnalyticsRow {
    std::string day;
    std::string version;
    std::string target;
    std::int64_t bytes = 0;
    std::int64_t verified = 0;
};

/// The registry's storage: metadata in "registry.sqlite3" and blobs in "blobs", one file
/// per SHA-256 digest, under the data directory. Not thread-safe: the registry serialises
/// every call.
class Store {
  public:
    /// Opens or creates the database and the blob directory under `data_directory`.
    [[nodiscard]] static Result<Store> open(const std::filesystem::path& data_directory);

    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) = delete;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    /// Runs `body` in one transaction: its changes are committed when it gives a value and
    /// rolled back when it gives an error or the commit fails. `body` returns a
    /// `std::expected` whose error can be made from an `Error`.
    template <typename Body>
    [[nodiscard]] auto transaction(Body&& body) -> decltype(body()) {
        if (auto begun = begin(); !begun)
            return std::unexpected(begun.error());
        auto result = body();
        if (!result) {
            rollback();
            return result;
        }
        if (auto committed = commit(); !committed) {
            rollback();
            return std::unexpected(committed.error());
        }
        return result;
    }

    // Publishers.
    [[nodiscard]] Result<std::optional<Publisher>> publisher(std::string_view name);
    /// Claims the namespace; false when it is claimed already.
    [[nodiscard]] Result<bool> claim(std::string_view name, std::string_view token_hash,
                                     std::string_view recovery_hash);
    [[nodiscard]] Result<void> set_token(std::string_view name,
                                         std::optional<std::string_view> token_hash);
    [[nodiscard]] Result<void> set_recovery(std::string_view name,
                                            std::optional<std::string_view> recovery_hash);

    // Blobs: the bytes are shared by digest; each namespace sees only what it uploaded.
    [[nodiscard]] std::filesystem::path blob_path(std::string_view digest) const;
    /// Writes the bytes under their digest unless a complete copy is there already.
    [[nodiscard]] Result<void> write_blob(std::string_view digest, std::string_view bytes);
    [[nodiscard]] Result<std::string> read_blob(std::string_view digest) const;
    [[nodiscard]] Result<void> own_blob(std::string_view name, std::string_view digest,
                                        std::uint64_t size);
    /// The size of a blob the namespace uploaded, or nothing.
    [[nodiscard]] Result<std::optional<std::uint64_t>> owned_blob(std::string_view name,
                                                                  std::string_view digest);

    // Releases.
    [[nodiscard]] Result<std::optional<StoredRelease>> release(std::string_view project,
                                                               std::string_view version);
    /// Every release of the project, in publication order.
    [[nodiscard]] Result<std::vector<StoredRelease>> releases(std::string_view project);
    [[nodiscard]] Result<void> insert_release(std::string_view project, std::string_view version,
                                              std::string_view manifest, bool is_private);

    // Channels and rollouts.
    [[nodiscard]] Result<std::optional<std::string>> stable(std::string_view project);
    [[nodiscard]] Result<void> set_stable(std::string_view project, std::string_view version);
    /// Projects with a stable version after `after` in byte order, at most `limit` of them.
    [[nodiscard]] Result<std::vector<std::string>> stable_projects(std::string_view after,
                                                                   std::int64_t limit);
    [[nodiscard]] Result<std::optional<Rollout>> rollout(std::string_view project);
    [[nodiscard]] Result<void> set_rollout(std::string_view project, const Rollout& rollout);
    [[nodiscard]] Result<void> clear_rollout(std::string_view project);

    // Download statistics.
    /// Adds served bytes to the transfer's row for this day, version and target.
    [[nodiscard]] Result<void> count_transfer(std::string_view transfer, std::string_view project,
                                              std::string_view version, std::string_view target,
                                              std::string_view day, std::uint64_t bytes);
    /// Marks the transfer verified once; false when the project never served it.
    [[nodiscard]] Result<bool> verify_transfer(std::string_view transfer, std::string_view project);
    [[nodiscard]] Result<std::vector<AnalyticsRow>> analytics(std::string_view project,
                                                              std::string_view first_day);

    /// A row value: SQL NULL, an integer or a text.
    using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

  private:
    Store(sqlite3* db, std::filesystem::path blobs) noexcept;
    Result<void> begin();
    Result<void> commit();
    void rollback() noexcept;
    Result<std::vector<std::vector<Value>>> query(std::string_view sql,
                                                  const std::vector<Value>& params);

    sqlite3* db_;
    std::filesystem::path blobs_;
};

}  // namespace kivo::devregistry
