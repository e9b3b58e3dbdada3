/*
 * Appends the identifier to the data folder, creating nothing on disk, and fails when no such
 * folder is known.
 */
#include "kivo_app/platform/platform.hpp"

namespace kivo::app::platform {

Outcome<std::filesystem::path> data_directory(const Folders& folders, std::string_view identifier) {
    if (!folders.data)
        return fail("No home folder to keep the launcher's data in (HOME is not set)");
    return *folders.data / identifier;
}

}  // namespace kivo::app::platform
