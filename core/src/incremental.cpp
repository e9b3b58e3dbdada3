#include "kivo/incremental.hpp"

#include "kivo/digest.hpp"
#include "kivo/gzip.hpp"
#include "kivo/json.hpp"
#include "kivo/tar.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

/// Builds the output archive and its part list side by side. The archive's room is reserved
/// once for the most it can hold, so its bytes never move and another thread may read those
/// already added while more are added behind them.
class Assembly {
  public:
    explicit Assembly(std::size_t room) { archive_.reserve(room); }

    void add_inline(std::vector<std::uint8_t> bytes) {
        append(bytes);
        parts_.emplace_back(Part::Inline{std::move(bytes)});
    }

    void add_data(std::span<const std::uint8_t> bytes, Uploaded stored) {
        append(bytes);
        parts_.emplace_back(Part::Data{std::move(stored.digest), stored.size});
    }

    [[nodiscard]] const std::vector<std::uint8_t>& archive() const { return archive_; }
    [[nodiscard]] std::vector<std::uint8_t>& archive() { return archive_; }
    [[nodiscard]] std::vector<Part>& parts() { return parts_; }

  private:
    void append(std::span<const std::uint8_t> bytes) {
        // The room covers every fragment's largest size; past it the bytes would move.
        if (bytes.size() > archive_.capacity() - archive_.size())
            std::terminate();
        archive_.insert(archive_.end(), bytes.begin(), bytes.end());
    }

    std::vector<std::uint8_t> archive_;
    std::vector<Part> parts_;
};

/// The archive's SHA-256, taken on a thread of its own as the archive grows, so that the
/// digest is ready when the last fragment is added. Destroying it waits for its thread.
class ArchiveHasher {
  public:
    explicit ArchiveHasher(const std::uint8_t* archive)
        : archive_(archive), thread_([this] { run(); }) {}
    ArchiveHasher(const ArchiveHasher&) = delete;
    ArchiveHasher& operator=(const ArchiveHasher&) = delete;
    ~ArchiveHasher() {
        {
            const std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    /// The archive now holds `size` bytes.
    void grown(std::size_t size) {
        {
            const std::lock_guard lock(mutex_);
            size_ = size;
        }
        changed_.notify_all();
    }

    /// The digest of the archive's `size` bytes, once hashed.
    std::string digest(std::size_t size) {
        grown(size);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return hashed_ == size_; });
        return sha_.finish();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return ending_ || hashed_ < size_; });
            // Ending before the digest was asked for: the cut failed, the rest is not needed.
            if (ending_)
                return;
            const std::size_t from = hashed_, to = size_;
            lock.unlock();
            sha_.update(std::span(archive_ + from, to - from));
            lock.lock();
            hashed_ = to;
            changed_.notify_all();
        }
    }

    const std::uint8_t* archive_;
    Sha256 sha_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t size_ = 0;
    std::size_t hashed_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

/// One piece of the output, in archive order: tar bytes to compress, travelling inline or as
/// a data blob; or the walk's failure at this point, which ends the cut here, so that a
/// damaged package fails with the first fault in archive order.
struct Piece {
    std::span<const std::uint8_t> bytes;
    bool data = false;
    bool tail = false;
    std::optional<Error> failure;
};

/// The most bytes `fragment` makes of `n` bytes: it refuses to make more.
std::size_t fragment_room(std::size_t n) {
    return n + n / 8 + 128;
}

/// The pieces of a tar: headers and fill between files inline, file data in chunks, the rest
/// inline as the tail.
std::vector<Piece> pieces_of(std::span<const std::uint8_t> tar) {
    std::vector<Piece> out;
    const auto fail = [&](Error error) {
        out.push_back({{}, false, false, std::move(error)});
        return std::move(out);
    };
    std::uint64_t cursor = 0;
    tar::Reader reader(tar);
    for (;;) {
        auto entry = reader.next();
        if (!entry)
            return fail(std::move(entry).error());
        if (reader.headers() > entry_limit)
            return fail(Error::input("Too many incremental archive entries")
                            .with_failure_kind(FailureKind::too_large));
        if (!*entry)
            break;
        const tar::Entry& file = **entry;
        if (file.type != tar::Type::File || file.size == 0)
            continue;
        if (!reader.complete(file))
            return fail(Error::input("Truncated tar"));
        if (file.offset < cursor)
            return fail(Error::input("Invalid tar offsets"));
        out.push_back({tar.subspan(cursor, file.offset - cursor), false, false, std::nullopt});
        const auto data = reader.data(file);
        for (std::uint64_t at = 0; at < data.size(); at += chunk_size)
            out.push_back({data.subspan(at, std::min<std::uint64_t>(chunk_size, data.size() - at)),
                           true, false, std::nullopt});
        cursor = file.offset + file.size;
    }
    out.push_back({tar.subspan(cursor), false, true, std::nullopt});
    return out;
}

/// Compresses the pieces on worker threads, a few ahead of the one the caller waits for, so
/// that compressing overlaps with assembling the archive, which stays in order on the caller's
/// thread. Destroying it stops the workers and waits for them: none outlives the cut.
class Compressors {
  public:
    Compressors(const std::vector<Piece>& pieces, std::span<const std::uint8_t> tar)
        : pieces_(pieces), tar_(tar), results_(pieces.size()) {
        for (unsigned i = 0; i < workers; ++i)
            threads_.emplace_back([this] { work(); });
    }
    Compressors(const Compressors&) = delete;
    Compressors& operator=(const Compressors&) = delete;
    ~Compressors() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& thread : threads_)
            thread.join();
    }

    /// A compressed piece and, for a data piece, its digest.
    struct Compressed {
        std::vector<std::uint8_t> bytes;
        std::string digest;
    };

    /// The compressed piece `index`, once ready; taken by the caller, who asks in order.
    Result<Compressed> take(std::size_t index) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return results_[index].has_value(); });
        auto result = std::move(*results_[index]);
        results_[index].reset();
        taken_ = index + 1;
        lock.unlock();
        changed_.notify_all();
        if (result.thrown)
            std::rethrow_exception(result.thrown);
        return std::move(result.value);
    }

  private:
    // Both cores: the caller's thread only copies the fragments into the archive, and a
    // third hashes it behind them.
    static constexpr unsigned workers = 2;
    // How far ahead of the caller the workers may run: a bound on the memory held.
    static constexpr std::size_t ahead = 4;

    struct Outcome {
        Result<Compressed> value = Compressed{};
        std::exception_ptr thrown;
    };

    void work() {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] {
                    return stopping_ || (next_ < pieces_.size() && next_ < taken_ + ahead);
                });
                if (stopping_)
                    return;
                index = next_++;
            }
            Outcome outcome;
            try {
                outcome.value = compress(pieces_[index]);
            } catch (...) {
                outcome.thrown = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex_);
                results_[index] = std::move(outcome);
            }
            changed_.notify_all();
        }
    }

    // Data pieces are hashed here too, off the thread that assembles the archive.
    Result<Compressed> compress(const Piece& piece) const {
        if (piece.failure)
            return std::unexpected(*piece.failure);
        Compressed made{KIVO_TRY(fragment(piece.bytes)), {}};
        if (piece.tail) {
            made.bytes.insert(made.bytes.end(), final_block.begin(), final_block.end());
            append_le32(made.bytes, gzip::crc32(tar_));
            append_le32(made.bytes, static_cast<std::uint32_t>(tar_.size()));
        }
        if (piece.data)
            made.digest = kivo::digest(made.bytes);
        return made;
    }

    const std::vector<Piece>& pieces_;
    std::span<const std::uint8_t> tar_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<Outcome>> results_;
    std::size_t next_ = 0;
    std::size_t taken_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

Result<Cut> cut_tar(std::span<const std::uint8_t> tar) {
    const auto pieces = pieces_of(tar);
    std::size_t room = gzip_header.size() + final_block.size() + 8;
    for (const auto& piece : pieces)
        room += fragment_room(piece.bytes.size());
    Assembly out(room);
    std::vector<Cut::Extent> data;
    std::string archive_digest;
    {
        // Both stop and join their threads when this block is left, whichever way.
        ArchiveHasher hasher(out.archive().data());
        out.add_inline({gzip_header.begin(), gzip_header.end()});
        Compressors compressors(pieces, tar);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            auto piece = KIVO_TRY(compressors.take(i));
            if (pieces[i].data) {
                data.push_back({out.archive().size(), piece.bytes.size()});
                out.add_data(piece.bytes, {std::move(piece.digest), piece.bytes.size()});
            } else
                out.add_inline(std::move(piece.bytes));
            hasher.grown(out.archive().size());
        }
        archive_digest = hasher.digest(out.archive().size());
    }

    const auto manifest = KIVO_TRY(dump_json(nlohmann::ordered_json(out.parts())));
    if (out.archive().size() > archive_limit || manifest.size() > manifest_limit)
        return std::unexpected(Error::input("Incremental archive or manifest exceeds size limit")
                                   .with_failure_kind(FailureKind::too_large));
    return Cut{std::move(out.archive()), std::move(archive_digest), std::move(out.parts()),
               std::move(data)};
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

Result<Cut> cut(std::span<const std::uint8_t> package) {
    const auto inflated = KIVO_TRY(gzip::decompress(package, expanded_limit));
    if (inflated.over_cap)
        return std::unexpected(Error::input("Incremental archive exceeds 128 MiB expanded")
                                   .with_failure_kind(FailureKind::too_large));
    return cut_tar(inflated.bytes);
}

}  // namespace kivo::incremental
