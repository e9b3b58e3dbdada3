#pragma once

#include "kivo/publish.hpp"
#include "kivo/sys.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kivo::publish {

// A URL given for the public to open: it must parse (`not_url` otherwise) and be HTTPS
// with a host and no user name or password (`refused` otherwise). Returns its written form.
[[nodiscard]] Result<std::string> public_https_url(const std::string& text, std::string_view field,
                                                   FixedText not_url, FixedText refused);

// The refusal of a package whose bytes are no longer those that were checked.
[[nodiscard]] Error changed_package(const std::filesystem::path& package);

// The bytes of a plan's blobs, item by item (a web file, a package, a cut archive): kept in
// memory while they fit in `kept_bytes`, else written to an unlinked temporary file.
class BlobStore {
  public:
    // `keep`: the most bytes kept in memory.
    explicit BlobStore(std::uint64_t keep = kept_bytes) : keep_(keep) {}

    // Takes the bytes and returns the item's number.
    std::size_t add(std::vector<std::uint8_t> bytes);

    // An item's bytes while it is held: in memory, or mapped from the file.
    class View {
      public:
        View() = default;
        View(View&& other) noexcept;
        View& operator=(View&& other) noexcept;
        View(const View&) = delete;
        View& operator=(const View&) = delete;
        ~View();
        [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }

      private:
        friend class BlobStore;
        std::span<const std::uint8_t> bytes_;
        void* mapped_ = nullptr;
        std::size_t mapped_size_ = 0;
    };
    [[nodiscard]] Result<View> view(std::size_t item) const;

  private:
    struct Item {
        bool spilled = false;
        std::size_t kept = 0;
        std::uint64_t offset = 0;
        std::size_t size = 0;
    };
    bool spill(Item& item, std::span<const std::uint8_t> bytes);

    std::uint64_t keep_;
    std::vector<Item> items_;
    std::vector<std::vector<std::uint8_t>> kept_;
    std::uint64_t kept_total_ = 0;
    sys::Fd file_;
    bool no_file_ = false;
    std::uint64_t file_end_ = 0;
};

// A native package's file as the plan read it, to be looked at again before its first blob.
struct PlannedSource {
    std::filesystem::path path;
    struct stat seen {};
    // Its last change was too close to the read for its times to tell a later one apart:
    // its bytes are read and hashed again instead.
    bool racy = true;
    std::string digest;
    std::size_t first_blob = 0;
};

struct Plan::State {
    explicit State(std::uint64_t keep = kept_bytes) : store(keep) {}

    Publish options;
    std::string manifest;
    std::vector<Blob> blobs;
    // Where each blob's bytes are: an item of the store and the offset in it.
    struct Where {
        std::size_t item = 0;
        std::size_t offset = 0;
    };
    std::vector<Where> where;
    std::vector<PlannedSource> sources;
    BlobStore store;
};

// Hands every blob of the plan to `send`, in order, each package's file looked at again
// before its first blob. Fails with the first failure of either.
[[nodiscard]] Result<void> send_planned(
    const Plan::State& plan,
    const std::function<Result<void>(std::span<const std::uint8_t>, const Plan::Blob&)>& send);

}  // namespace kivo::publish
