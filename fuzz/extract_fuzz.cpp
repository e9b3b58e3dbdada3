// The app archive extractor, fed into a fresh directory per input. Whatever the archive holds,
// nothing may appear beside that directory, and what appears inside it is plain directories
// and files with a single link and no mode bits beyond 0o755.
//
// Built twice: by default the input is a tar that this target wraps in stored gzip blocks, so
// mutations reach the tar and path rules; with KIVO_FUZZ_RAW_GZIP the input is the gzip
// stream as it is.

#include "kivo/gzip.hpp"
#include "kivo/unpack.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    std::fprintf(stderr, "extract_fuzz: %s: %s\n", what.c_str(), path.c_str());
    std::abort();
}

// A new directory of this input's own, to hold only the destination.
fs::path make_sandbox() {
    std::string pattern = (fs::temp_directory_path() / "kivo-fuzz-extract-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        fail("cannot create the sandbox", pattern);
    return pattern;
}

void check_tree(const fs::path& directory) {
    std::error_code code;
    for (fs::directory_iterator it(directory, code), end; !code && it != end; it.increment(code)) {
        const fs::path path = it->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            fail("cannot lstat", path);
        if ((info.st_mode & 07777 & ~0755) != 0)
            fail("mode beyond 0755", path);
        if (S_ISDIR(info.st_mode))
            check_tree(path);
        else if (!S_ISREG(info.st_mode))
            fail("neither a file nor a directory", path);
        else if (info.st_nlink != 1)
            fail("a file with more than one link", path);
    }
    if (code)
        fail("cannot list", directory);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Directories are made 0777 less the umask; a fixed umask keeps the mode check exact.
    ::umask(022);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#ifdef KIVO_FUZZ_RAW_GZIP
    // The size a stream announces in its last four bytes sizes the output buffer, up to the
    // 512 MiB cap, and that much memory under the address sanitizer costs tens of
    // milliseconds an input. A stream that decompresses at all announces its last member's
    // true size, below 16 MiB for inputs of a few KiB; the others fail in the gzip layer,
    // which its own target covers.
    if (size >= 4 && data[size - 1] != 0)
        return -1;
#endif
    const fs::path box = make_sandbox();
    const fs::path destination = box / "app";
    if (::mkdir(destination.c_str(), 0755) != 0)
        fail("cannot create the destination", destination);

#ifdef KIVO_FUZZ_RAW_GZIP
    (void)kivo::unpack::extract_app_archive({data, size}, destination);
#else
    const auto archive = kivo::gzip::compress({data, size}, 0);
    if (!archive)
        std::abort();
    (void)kivo::unpack::extract_app_archive(*archive, destination);
#endif

    std::error_code code;
    for (fs::directory_iterator it(box, code), end; !code && it != end; it.increment(code))
        if (it->path() != destination)
            fail("created outside the destination", it->path());
    if (code)
        fail("cannot list", box);
    check_tree(destination);
    // After a failed check the sandbox stays for inspection.
    fs::remove_all(box, code);
    if (code)
        fail("cannot remove", box);
    return 0;
}
