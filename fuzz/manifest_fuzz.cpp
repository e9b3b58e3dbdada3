// The development registry's decoding of release manifests as a publisher sends them: the
// depth check, JSON parsing and every manifest rule, against a real store in a temporary
// folder that holds a few blobs of the publisher. No input may crash them; a refusal is a
// client error with a message; an accepted manifest names only blobs the publisher uploaded.

#include "kivo/digest.hpp"
#include "kivo_devregistry/store.hpp"
#include "manifest.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kivo::devregistry;

// Blobs the publisher "team" owns; the seeds name them by digest ("archive b" and "ytes" are
// the parts of "archive bytes").
const std::vector<std::string> owned = {"<html>", "archive bytes", "ytes"};

Store& store() {
    static Store* opened = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "manifest-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr)
            std::abort();
        auto made = Store::open(folder);
        if (!made)
            std::abort();
        auto* kept = new Store(std::move(*made));
        for (const auto& bytes : owned) {
            const auto name = kivo::digest(bytes);
            if (!kept->write_blob(name, bytes) || !kept->own_blob("team", name, bytes.size()))
                std::abort();
        }
        return kept;
    }();
    return *opened;
}

void expect_client_error(const Refusal& refusal) {
    if (refusal.status < 400 || refusal.status > 499 || refusal.message.empty())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = decode_manifest(text);
    if (!decoded) {
        expect_client_error(decoded.error());
        return 0;
    }
    const auto checked =
        check_manifest(store(), "team", "team/game", "1.0.0", *decoded, std::nullopt);
    if (!checked) {
        expect_client_error(checked.error());
        return 0;
    }
    // What would be stored serialises and reads back as a release document.
    (void)release_document(StoredRelease{1, "team/game", "1.0.0", checked->manifest.dump(),
                                         checked->is_private, "2026-01-01T00:00:00Z"},
                           checked->manifest);
    return 0;
}
