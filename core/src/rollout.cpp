// Durability: the id is written to a temporary file in the state root, synced, and moved
// to "installation-id" without replacing; the directory is synced after the move. Two
// processes racing both write a temporary file, the first move wins and the loser sees
// EEXIST, drops its own file and reads the winner's id. Readers never see a partial file.

#include "kivo/rollout.hpp"

#include "kivo/cache.hpp"
#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/durable.hpp"
#include "kivo/json.hpp"
#include "kivo/refusal.hpp"
#include "kivo/registry_paths.hpp"
#include "kivo/sys.hpp"
#include "kivo/url.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <system_error>

namespace kivo::rollout {

namespace {

constexpr const char* file_name = "installation-id";
constexpr std::size_t id_length = 32;

Result<void> write_new_id(const std::filesystem::path& root, const std::filesystem::path& path) {
    const auto random = KIVO_TRY(sys::random_bytes(16));
    const auto id = hex(bytes_of(random));
    // A fresh name when one is taken, and never through a link planted under it.
    auto [file, temp] = KIVO_TRY(durable::create_temp_file(root, ".tmp", 0644));
    auto moved = [&]() -> Result<void> {
        KIVO_TRY(sys::write_all(file, id));
        KIVO_TRY(sys::fsync(file));
        file.reset();
        return sys::rename_noreplace(temp, path);
    }();
    if (!moved) {
        // Nothing of ours may stay behind; a failure to remove it changes no outcome.
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        if (moved.error().os_code() == EEXIST)
            return {};  // another process made it first: its id wins
        return moved;
    }
    return sys::fsync_directory(root);
}

}  // namespace

Result<std::string> installation_id(const Folders& folders) {
    const auto root = KIVO_TRY(cache::state_root(folders));
    KIVO_TRY(sys::create_directories(root));
    const auto path = root / file_name;
    std::error_code unknown;
    if (!std::filesystem::exists(path, unknown))
        KIVO_TRY(write_new_id(root, path));

    const auto text = KIVO_TRY(sys::read_file(path));
    // We write lowercase, but the id is only passed on, never compared, so a file in upper
    // case is accepted as it is.
    if (!hex_ok(text, id_length, HexCase::either))
        return std::unexpected(Error::invalid("Invalid installation ID"));
    return text;
}

namespace {

// Whether the options fit together: a version only with "start" and exact, a percent only
// with "start" and "set" and at most 100.
bool options_ok(std::string_view action, const std::optional<std::string>& version,
                std::optional<std::uint8_t> percent) {
    constexpr std::string_view actions[] = {"status", "start", "set", "promote", "cancel"};
    if (std::ranges::find(actions, action) == std::end(actions))
        return false;
    const bool wants_percent = action == "start" || action == "set";
    if (percent.has_value() != wants_percent || (percent && *percent > 100))
        return false;
    if (action == "start")
        return version && version_ok(*version);
    return !version;
}

}  // namespace

Result<nlohmann::json> manage(const http::Agent& agent, std::string_view base_url,
                              std::string_view project, std::string_view action,
                              const std::optional<std::string>& version,
                              std::optional<std::uint8_t> percent, std::string_view key) {
    if (!project_ok(project))
        return std::unexpected(Error::input("Expected namespace/project"));
    // The share is the one option a person types as a number: its range is worth naming.
    if (percent && *percent > 100)
        return std::unexpected(
            Error::input("Invalid rollout options: the share must be from 0 to 100"));
    if (!options_ok(action, version, percent))
        return std::unexpected(Error::input("Invalid rollout options"));
    const auto paths = KIVO_TRY(registry::ProjectPaths::of(project, base_url));
    auto address = KIVO_TRY(paths.rollout(action, version, percent));
    if (!url::Url::parse(address))
        return std::unexpected(Error::input("Invalid registry URL"));

    http::Request request;
    request.method = action == "status" ? http::Method::Get : http::Method::Put;
    request.url = std::move(address);
    request.headers.emplace_back("Authorization", "Bearer " + std::string(key));
    request.body_cap = http::publisher_cap;
    // One attempt: a change repeated after a lost answer could apply twice.
    auto answer = agent.send(request);
    if (!answer)
        return std::unexpected(refusal::explain(
            std::move(answer.error()), {refusal::Request::change, project, version.value_or("")}));
    return parse_json(answer->body);
}

}  // namespace kivo::rollout
