/*
 * Works out the user's data folder from the environment, XDG_DATA_HOME before HOME, and only
 * builds the path: nothing is created or checked on disk.
 */
#include "kivo_app/platform.hpp"

#include <cstdlib>

namespace kivo::app::platform {

Outcome<std::filesystem::path> data_directory(std::string_view identifier) {
    // A relative XDG_DATA_HOME is invalid and must be ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::filesystem::path(xdg) / identifier;
    const char* home = std::getenv("HOME");
    // An empty HOME would give a path relative to the current directory.
    if (home == nullptr || home[0] == '\0')
        return fail("No home folder to keep the launcher's data in (HOME is not set)");
    return std::filesystem::path(home) / ".local" / "share" / identifier;
}

}  // namespace kivo::app::platform
