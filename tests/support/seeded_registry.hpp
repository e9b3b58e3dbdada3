#pragma once

#include "kivo/http.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::test {

/// The development registry `program` (kivo-devregistry) run as a child process with its
/// sample games seeded; its data and signing keys live in a directory of its own.
class SeededRegistry {
  public:
    explicit SeededRegistry(const char* program)
        : base_(start_for_first_line(child_, {program, "--port", "0", "--seed", "--data",
                                              (dir_ / "data").string(), "--sample-keys",
                                              (dir_ / "keys").string()})) {}
    SeededRegistry(const SeededRegistry&) = delete;
    SeededRegistry& operator=(const SeededRegistry&) = delete;

    [[nodiscard]] const std::string& base() const noexcept { return base_; }

    /// The bytes served and the verified transfers of one version of drift-lane so far, as
    /// its publisher's statistics count them.
    [[nodiscard]] std::pair<std::int64_t, std::int64_t> transfers(std::string_view version) const {
        using nlohmann::json;
        std::ifstream keys(dir_ / "data" / "seed-publishers.json");
        const auto token = json::parse(keys)["copperleaf"].get<std::string>();
        http::Request request;
        request.url = base_ + "/v2/copperleaf/drift-lane/analytics";
        request.headers.emplace_back("Authorization", "Bearer " + token);
        const auto answer = http::Agent().send(request);
        EXPECT_TRUE(answer.has_value()) << answer.error().display();
        std::pair<std::int64_t, std::int64_t> total{0, 0};
        const json statistics = json::parse(answer->body);
        for (const auto& row : statistics["rows"])
            if (row["version"].get<std::string>() == version) {
                total.first += row["bytes"].get<std::int64_t>();
                total.second += row["verified"].get<std::int64_t>();
            }
        return total;
    }

    /// Moves drift-lane's stable channel to `version`, as its publisher would.
    void set_stable(std::string_view version) const {
        using nlohmann::json;
        std::ifstream keys(dir_ / "data" / "seed-publishers.json");
        const auto token = json::parse(keys)["copperleaf"].get<std::string>();
        http::Request request;
        request.method = http::Method::Put;
        request.url = base_ + "/v1/copperleaf/drift-lane/rollback/" + std::string(version);
        request.headers.emplace_back("Authorization", "Bearer " + token);
        const auto answer = http::Agent().send(request);
        ASSERT_TRUE(answer.has_value()) << answer.error().display();
    }

  private:
    TempDir dir_;
    Child child_;
    std::string base_;
};

}  // namespace kivo::test
