// Durability: the id is written to a temporary file in the cache root, synced, and moved
// to "installation-id" without replacing; the directory is synced after the move. Two
// processes racing both write a temporary file, the first move wins and the loser sees
// EEXIST, drops its own file and reads the winner's id. Readers never see a partial file.

#include "kivo/rollout.hpp"

#include "kivo/cache.hpp"
#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/durable.hpp"
#include "kivo/sys.hpp"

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

Result<std::string> installation_id() {
    const auto root = KIVO_TRY(cache::root());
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

}  // namespace kivo::rollout
