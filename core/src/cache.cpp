#include "kivo/cache.hpp"

#include <cstdlib>

namespace kivo::cache {

namespace {
// The per-user cache folder under the home directory, as each platform names it.
#ifdef __APPLE__
constexpr const char* platform_cache_folder = "Library/Caches";
#else
constexpr const char* platform_cache_folder = ".cache";
#endif
}  // namespace

Result<std::filesystem::path> root() {
    const char* home = std::getenv("HOME");
    if (home == nullptr)
        return std::unexpected(Error::input("HOME is required to cache releases"));
    return std::filesystem::path(home) / platform_cache_folder / "example.kivo.cli";
}

}  // namespace kivo::cache
