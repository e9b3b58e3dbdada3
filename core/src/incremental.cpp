#include "kivo/incremental.hpp"

#include "kivo/gzip.hpp"
#include "kivo/json.hpp"
#include "kivo/publish.hpp"
#include "kivo/tar.hpp"

#include <algorithm>
#include <array>

namespace kivo::incremental {
namespace {

// The output is a gzip member written by hand: this fixed header (deflate, no flags,
// modification time 0, no extra flags, operating system "unknown"), the fragments, a final
// empty block and the trailer. A fixed header keeps equal tars giving equal archives.
constexpr std::array<std::uint8_t, 10> gzip_header = {0x1f, 0x8b, 0x08, 0x00, 0x00,
                                                      0x00, 0x00, 0x00, 0x00, 0xff};
// A final fixed-Huffman block holding only its end code: ends the deflate stream.
constexpr std::array<std::uint8_t, 2> final_block = {0x03, 0x00};
constexpr std::array<std::uint8_t, 4> sync_marker = {0x00, 0x00, 0xff, 0xff};

void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

/// Builds the output archive and its part list side by side.
class Assembly {
  public:
    void add_inline(std::vector<std::uint8_t> bytes) {
        archive_.insert(archive_.end(), bytes.begin(), bytes.end());
        parts_.emplace_back(Part::Inline{std::move(bytes)});
    }

    void add_data(std::span<const std::uint8_t> bytes, Uploaded stored) {
        archive_.insert(archive_.end(), bytes.begin(), bytes.end());
        parts_.emplace_back(Part::Data{std::move(stored.digest), stored.size});
    }

    [[nodiscard]] const std::vector<std::uint8_t>& archive() const { return archive_; }
    [[nodiscard]] std::vector<Part>& parts() { return parts_; }

  private:
    std::vector<std::uint8_t> archive_;
    std::vector<Part> parts_;
};

Result<Archive> cut(std::span<const std::uint8_t> package, const Upload& upload) {
    const auto inflated = KIVO_TRY(gzip::decompress(package, expanded_limit));
    if (inflated.over_cap)
        return std::unexpected(Error::input("Incremental archive exceeds 128 MiB expanded")
                                   .with_failure_kind(FailureKind::too_large));
    const std::span<const std::uint8_t> tar(inflated.bytes);

    Assembly out;
    out.add_inline({gzip_header.begin(), gzip_header.end()});
    std::uint64_t cursor = 0;
    tar::Reader reader(tar);
    for (;;) {
        const auto entry = KIVO_TRY(reader.next());
        if (reader.headers() > entry_limit)
            return std::unexpected(Error::input("Too many incremental archive entries")
                                       .with_failure_kind(FailureKind::too_large));
        if (!entry)
            break;
        if (entry->type != tar::Type::File || entry->size == 0)
            continue;
        if (!reader.complete(*entry))
            return std::unexpected(Error::input("Truncated tar"));
        if (entry->offset < cursor)
            return std::unexpected(Error::input("Invalid tar offsets"));

        // Headers and fill since the previous file travel inline.
        out.add_inline(KIVO_TRY(fragment(tar.subspan(cursor, entry->offset - cursor))));
        const auto data = reader.data(*entry);
        for (std::uint64_t at = 0; at < data.size(); at += chunk_size) {
            const auto chunk =
                data.subspan(at, std::min<std::uint64_t>(chunk_size, data.size() - at));
            const auto piece = KIVO_TRY(fragment(chunk));
            out.add_data(piece, KIVO_TRY(upload(piece)));
        }
        cursor = entry->offset + entry->size;
    }

    auto tail = KIVO_TRY(fragment(tar.subspan(cursor)));
    tail.insert(tail.end(), final_block.begin(), final_block.end());
    append_le32(tail, gzip::crc32(tar));
    append_le32(tail, static_cast<std::uint32_t>(tar.size()));
    out.add_inline(std::move(tail));

    const auto manifest = KIVO_TRY(dump_json(nlohmann::ordered_json(out.parts())));
    if (out.archive().size() > archive_limit || manifest.size() > manifest_limit)
        return std::unexpected(Error::input("Incremental archive or manifest exceeds size limit")
                                   .with_failure_kind(FailureKind::too_large));

    auto stored = KIVO_TRY(upload(out.archive()));
    return Archive{std::move(stored.digest), stored.size, std::move(out.parts())};
}

}  // namespace

Result<std::vector<std::uint8_t>> fragment(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    // ISA-L's level 1, not zlib's: it compresses several times faster for about the same
    // size, and publication waited on it. Its bytes differ from zlib's, so the first release
    // cut by this version shares no data blobs with those cut by an older one (each is
    // uploaded once more), but the archive is the same gzip file of the same tar. What
    // deduplication needs holds: equal input gives equal fragments.
    auto deflated = KIVO_TRY(gzip::deflate_sync_fast(bytes, n + n / 8 + 128));
    if (!deflated.consumed || deflated.bytes.size() < sync_marker.size() ||
        !std::equal(sync_marker.begin(), sync_marker.end(),
                    deflated.bytes.end() - sync_marker.size()))
        return std::unexpected(Error::invalid("Incomplete native archive fragment"));
    return std::move(deflated.bytes);
}

Result<Archive> split_archive(const std::filesystem::path& package, bool incremental,
                              const Upload& upload) {
    const auto bytes = KIVO_TRY(publish::package_bytes(package));
    if (bytes.empty())
        return std::unexpected(Error::input("Native packages must contain at least one byte"));
    if (!incremental) {
        auto stored = KIVO_TRY(upload(bytes));
        return Archive{std::move(stored.digest), stored.size, std::nullopt};
    }
    return cut(bytes, upload);
}

}  // namespace kivo::incremental
