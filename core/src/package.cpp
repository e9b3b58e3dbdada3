#include "kivo/package.hpp"

#include "kivo/launch.hpp"
#include "kivo/sys.hpp"

#include <sys/stat.h>

namespace kivo::package {

namespace fs = std::filesystem;

Result<fs::path> root_executable(const fs::path& root) {
    std::optional<fs::path> found;
    for (const auto& entry : KIVO_TRY(sys::list_directory(root))) {
        // Judged without following links: a link to a program is not the package's own.
        auto info = sys::lstat(entry.path());
        if (!info || !S_ISREG(info->st_mode) || (info->st_mode & 0111) == 0)
            continue;
        if (found)
            return std::unexpected(
                Error::invalid("Expected one executable at the root of this Linux package"));
        found = entry.path();
    }
    if (!found)
        return std::unexpected(Error::invalid(
            "Expected a Linux executable with execute permissions at the package root"));
    return *found;
}

Result<fs::path> entry_of(const fs::path& root, Layout layout) {
    switch (layout) {
    case Layout::macos_bundle:
        return launch::find_app_bundle(root);
    case Layout::linux_executable:
        KIVO_TRY(root_executable(root));
        return root;
    }
    return std::unexpected(Error::invalid("Missing app entry point"));
}

fs::path root_of(const fs::path& installed, Layout layout) {
    switch (layout) {
    case Layout::macos_bundle:
        return installed.has_filename() ? installed.parent_path() : fs::path();
    case Layout::linux_executable:
        return installed.has_filename() ? installed : fs::path();
    }
    return {};
}

}  // namespace kivo::package
