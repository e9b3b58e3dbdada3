/*
 * Walks a web build folder and pairs the relative path of each file with its path on disk, or
 * returns the first error met. Directories wait on an explicit stack instead of in recursive
 * calls. Each file passes the name check, the type check and then the size and count limits before
 * it is added. A bad entry fails the whole build instead of being skipped, and the index page is
 * looked for once the tree has been read.
 */
#include "kivo/checks.hpp"
#include "kivo/publish.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace kivo::publish {

namespace {

namespace fs = std::filesystem;

struct DirCloser {
    // closedir also closes the descriptor given to fdopendir, so web_files closes it by hand only
    // when fdopendir fails.
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// True for C0 and C1 control characters (code points 0–31 and 127–159) in UTF-8 text.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        // U+0080–U+009F are written C2 80 to C2 9F.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return true;
        }
    }
    return false;
}

Result<void> check_path(std::string_view relative) {
    if (!utf8_ok(relative))
        return std::unexpected(Error::input("Expected UTF-8 web paths"));
    bool hidden = false;
    // Looks at each component between slashes, so "css/.cache/a.css" is refused as well as ".env".
    // After the last slash find gives npos, min turns it into the size, and start becomes size +
    // 1, which ends the loop.
    for (std::size_t start = 0; start <= relative.size();) {
        const auto end = std::min(relative.find('/', start), relative.size());
        hidden = hidden || relative.substr(start, end - start).starts_with('.');
        start = end + 1;
    }
    if (relative.size() > limits::web_path_bytes || relative.find('\\') != std::string_view::npos ||
        has_control(relative) || hidden)
        return std::unexpected(Error::message("Invalid web asset path: " + printable_path(relative))
                                   .with_failure_kind(FailureKind::invalid_input));
    return {};
}

}  // namespace

Result<WebFiles> web_files(const fs::path& folder_path) {
    std::error_code failed;
    // Made absolute so that the returned paths still hold if the working directory changes later.
    const fs::path root = fs::absolute(folder_path, failed);
    if (failed)
        return std::unexpected(Error::io(failed.value()));
    WebFiles files;
    std::uint64_t total = 0;
    // Relative paths of the directories still to list; "" is the root.
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        const fs::path here = folder.empty() ? root : root / folder;
        const int fd = ::open(here.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(Error::last_os_error());
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
        if (!dir) {
            const int code = errno;
            ::close(fd);
            return std::unexpected(Error::io(code));
        }
        for (;;) {
            // readdir returns null both at the end and on failure, and leaves errno alone at the
            // end; without this reset an older errno would pass for a read error.
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0)
                    return std::unexpected(Error::last_os_error());
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string relative =
                folder.empty() ? std::string(name) : folder + "/" + std::string(name);
            KIVO_TRY(check_path(relative));
            struct stat info {};
            // A symbolic link is described itself, not its target, so it fails the regular file
            // test below.
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(Error::last_os_error());
            if (S_ISDIR(info.st_mode)) {
                // Only the path is kept; the directory is opened after the current one is closed,
                // so deep trees need no extra descriptors.
                stack.push_back(relative);
                continue;
            }
            if (!S_ISREG(info.st_mode))
                return std::unexpected(
                    Error::message("Web builds must contain only regular files and directories: " +
                                   relative)
                        .with_failure_kind(FailureKind::invalid_input));
            const auto size = static_cast<std::uint64_t>(info.st_size);
            // Counts this file before the comparison below; a size or total equal to its limit
            // passes.
            total += size;
            const auto over = [&](WebLimit limit, std::uint64_t figure) {
                return std::unexpected(Error::message(web_limit_message(limit, relative, figure))
                                           .with_failure_kind(FailureKind::too_large));
            };
            if (size > limits::package_bytes)
                return over(WebLimit::file_size, size);
            if (total > limits::web_build_bytes)
                return over(WebLimit::build_size, total);
            // Tested before adding: with a limit of 3 and 3 files held, the fourth is refused with
            // the figure 4.
            if (files.size() >= limits::web_file_count)
                return over(WebLimit::file_count, files.size() + 1);
            files.emplace(relative, root / relative);
        }
    }
    // Keys are full relative paths, so "docs/index.html" does not count. An empty folder fails
    // here too.
    if (!files.contains("index.html"))
        return std::unexpected(Error::input("Web builds require a root index.html"));
    return files;
}

}  // namespace kivo::publish
