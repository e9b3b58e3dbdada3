#include "kivo/gzip.hpp"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace kivo::gzip {
namespace {

/// zlib counts in `uInt`; larger buffers are fed in pieces of this size.
constexpr std::size_t zlib_step = std::size_t{1} << 30;

uInt step(std::size_t n) {
    return static_cast<uInt>(std::min(n, zlib_step));
}

std::string zlib_text(const z_stream& stream, int code) {
    return stream.msg ? std::string(stream.msg) : std::string(::zError(code));
}

// A z_stream and the end call that releases it, which runs only when its init call succeeded.
template <int (*End)(z_streamp)>
class ZStream {
  public:
    ZStream() = default;
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;
    ~ZStream() {
        if (status_ == Z_OK)
            End(&stream);
    }
    [[nodiscard]] int status() const { return status_; }

    z_stream stream{};

  protected:
    int status_ = Z_STREAM_ERROR;
};

class Inflater : public ZStream<::inflateEnd> {
  public:
    Inflater() { status_ = ::inflateInit2(&stream, 16 + MAX_WBITS); }
};

class Deflater : public ZStream<::deflateEnd> {
  public:
    Deflater(int level, int window_bits) {
        status_ = ::deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    }
};

Error corrupt(std::string what) {
    return Error::malformed("invalid gzip data: " + std::move(what));
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

/// The output buffer: room is reserved ahead (address space only) and the size grows a step
/// at a time just before inflate writes there, so memory is touched once and never beyond
/// the cap.
class Output {
  public:
    Output(std::vector<std::uint8_t>& bytes, std::size_t cap, std::size_t expected)
        : bytes_(bytes), cap_(cap) {
        reserve(std::min(cap, std::max<std::size_t>(64 * 1024, expected)));
    }

    /// Makes room after `produced` bytes; false when the cap is reached.
    bool make_room(std::size_t produced) {
        if (produced < bytes_.size())
            return true;
        if (produced >= cap_)
            return false;
        if (bytes_.size() == bytes_.capacity())
            reserve(std::min(cap_, std::max<std::size_t>(64 * 1024, bytes_.capacity() * 2)));
        // Steps grow with the output, so small outputs stay cheap.
        const auto step = std::clamp<std::size_t>(bytes_.size(), 64 * 1024, 1 << 20);
        bytes_.resize(std::min(bytes_.capacity(), bytes_.size() + step));
        return true;
    }

  private:
    void reserve(std::size_t size) {
        bytes_.reserve(size);
#ifdef MADV_HUGEPAGE
        // Large outputs are written once from start to end: huge pages save most of the
        // page faults, which otherwise cost as much as inflating. Only a hint.
        const auto page = static_cast<std::uintptr_t>(2 << 20);
        const auto begin =
            (reinterpret_cast<std::uintptr_t>(bytes_.data()) + page - 1) & ~(page - 1);
        const auto end =
            (reinterpret_cast<std::uintptr_t>(bytes_.data()) + bytes_.capacity()) & ~(page - 1);
        if (end > begin)
            ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
    }

    std::vector<std::uint8_t>& bytes_;
    std::size_t cap_;
};

/// The size a gzip file announces in its last four bytes (modulo 2^32, and only of its last
/// member): a hint for the buffer, never trusted beyond the cap.
std::size_t announced_size(std::span<const std::uint8_t> data) {
    if (data.size() < 18)
        return 0;
    const auto* end = data.data() + data.size();
    return std::size_t{end[-4]} | std::size_t{end[-3]} << 8 | std::size_t{end[-2]} << 16 |
           std::size_t{end[-1]} << 24;
}

}  // namespace

struct Stream::State {
    Inflater inflater;
    std::span<const std::uint8_t> data;
    std::size_t cap;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool ended = false;
    bool over_cap = false;
    std::optional<Error> failure;

    Error fail(Error error) {
        failure = error;
        return error;
    }
};

Stream::Stream(std::span<const std::uint8_t> data, std::size_t cap)
    : state_(std::make_unique<State>()) {
    state_->data = data;
    state_->cap = cap;
    if (state_->inflater.status() != Z_OK)
        state_->failure =
            Error::io(0, "cannot start the gzip decompressor: " +
                             zlib_text(state_->inflater.stream, state_->inflater.status()));
}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

bool Stream::over_cap() const noexcept {
    return state_->over_cap;
}

Result<std::size_t> Stream::read(std::span<std::uint8_t> out) {
    State& s = *state_;
    if (s.failure)
        return std::unexpected(*s.failure);
    z_stream& z = s.inflater.stream;
    std::size_t filled = 0;
    std::uint8_t probe = 0;
    while (!s.ended && (filled < out.size() || s.produced == s.cap)) {
        // With the cap reached, one more byte of output tells whether there is more.
        const bool probing = s.produced == s.cap;
        z.next_in = const_cast<Bytef*>(s.data.data() + s.consumed);
        z.avail_in = step(s.data.size() - s.consumed);
        z.next_out = probing ? &probe : out.data() + filled;
        z.avail_out = probing ? 1 : step(std::min(out.size() - filled, s.cap - s.produced));
        const uInt in_before = z.avail_in;
        const uInt out_before = z.avail_out;
        const int code = ::inflate(&z, Z_NO_FLUSH);
        s.consumed += in_before - z.avail_in;
        const std::size_t made = out_before - z.avail_out;
        if (probing && made > 0) {
            s.over_cap = true;
            s.ended = true;
            break;
        }
        filled += made;
        s.produced += made;
        if (code == Z_STREAM_END) {
            // One member is complete and checked; gzip reads on while more members follow.
            const auto rest = s.data.subspan(s.consumed);
            if (all_zero(rest)) {
                s.ended = true;
                break;
            }
            if (rest.size() >= 2 && rest[0] == 0x1f && rest[1] == 0x8b) {
                ::inflateReset(&z);
                continue;
            }
            return std::unexpected(s.fail(
                corrupt("unexpected data after the end at offset " + std::to_string(s.consumed))));
        }
        if (code == Z_OK)
            continue;
        if (code == Z_BUF_ERROR &&
            !(s.consumed == s.data.size() || (made == 0 && in_before == z.avail_in)))
            continue;
        if (code == Z_BUF_ERROR)
            return std::unexpected(s.fail(corrupt("the data ends unexpectedly")));
        return std::unexpected(s.fail(corrupt(zlib_text(z, code))));
    }
    return filled;
}

Result<Inflated> decompress(std::span<const std::uint8_t> data, std::size_t cap) {
    Stream stream(data, cap);
    Inflated out;
    const std::size_t announced = announced_size(data);
    Output output(out.bytes, cap, announced ? announced : data.size() * 4);
    std::size_t produced = 0;
    for (;;) {
        // At the cap there is no room left; the stream then only looks for more.
        const bool room = output.make_room(produced);
        const auto free = room ? std::span(out.bytes).subspan(produced) : std::span<std::uint8_t>();
        const std::size_t made = KIVO_TRY(stream.read(free));
        if (made == 0)
            break;
        produced += made;
    }
    out.over_cap = stream.over_cap();
    out.bytes.resize(produced);
    return out;
}

Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> bytes, int level) {
    Deflater deflater(level, 16 + MAX_WBITS);
    if (deflater.status() != Z_OK)
        return std::unexpected(Error::message("gzip compression failed: " +
                                              zlib_text(deflater.stream, deflater.status())));
    z_stream& z = deflater.stream;
    std::vector<std::uint8_t> out(::deflateBound(&z, bytes.size()));
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
        if (produced == out.size())
            out.resize(out.size() * 2 + 64);
        z.next_in = const_cast<Bytef*>(bytes.data() + consumed);
        z.avail_in = step(bytes.size() - consumed);
        z.next_out = out.data() + produced;
        z.avail_out = step(out.size() - produced);
        const uInt in_before = z.avail_in;
        const uInt out_before = z.avail_out;
        const bool last = bytes.size() - consumed <= zlib_step;
        const int code = ::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        consumed += in_before - z.avail_in;
        produced += out_before - z.avail_out;
        if (code == Z_STREAM_END)
            break;
        if (code != Z_OK && code != Z_BUF_ERROR)
            return std::unexpected(
                Error::message("gzip compression failed: " + zlib_text(z, code)));
    }
    out.resize(produced);
    return out;
}

Result<Deflated> deflate_sync(std::span<const std::uint8_t> bytes, int level,
                              std::size_t capacity) {
    Deflater deflater(level, -MAX_WBITS);
    if (deflater.status() != Z_OK)
        return std::unexpected(
            Error::message("deflate failed: " + zlib_text(deflater.stream, deflater.status())));
    z_stream& z = deflater.stream;
    Deflated out;
    out.bytes.resize(capacity);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
        const std::size_t remaining = bytes.size() - consumed;
        const bool last = remaining <= zlib_step;
        z.next_in = const_cast<Bytef*>(bytes.data() + consumed);
        z.avail_in = step(remaining);
        z.next_out = out.bytes.data() + produced;
        z.avail_out = step(capacity - produced);
        const uInt in_before = z.avail_in;
        const uInt out_before = z.avail_out;
        const int code = ::deflate(&z, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        consumed += in_before - z.avail_in;
        produced += out_before - z.avail_out;
        if (code == Z_BUF_ERROR)
            break;  // no room left to make progress
        if (code != Z_OK)
            return std::unexpected(Error::message("deflate failed: " + zlib_text(z, code)));
        // Room left after a sync flush means the flush is complete.
        if (last && z.avail_in == 0 && z.avail_out > 0)
            break;
        if (produced == capacity)
            break;
    }
    out.bytes.resize(produced);
    out.consumed = consumed == bytes.size();
    return out;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    uLong value = crc;
    while (!bytes.empty()) {
        const uInt n = step(bytes.size());
        value = ::crc32(value, bytes.data(), n);
        bytes = bytes.subspan(n);
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace kivo::gzip
