#include "kivo/gzip.hpp"

#include "kivo/sys.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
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
        bytes_.reserve(std::min(cap, std::max<std::size_t>(64 * 1024, expected)));
    }

    /// Makes room after `produced` bytes; false when the cap is reached.
    bool make_room(std::size_t produced) {
        if (produced < bytes_.size())
            return true;
        if (produced >= cap_)
            return false;
        if (bytes_.size() == bytes_.capacity())
            grow();
        // Steps grow with the output, so small outputs stay cheap.
        const auto step = std::clamp<std::size_t>(bytes_.size(), 64 * 1024, 1 << 20);
        const auto from = bytes_.size();
        const auto to = std::min(bytes_.capacity(), from + step);
        // A fault for each 4 KiB page costs about 6 % of a large gunzip. Huge pages are not
        // asked for: their first fault may wait for the kernel to compact memory.
        sys::prefault(bytes_.data() + from, to - from);
        bytes_.resize(to);
        return true;
    }

  private:
    /// Twice the room reserved, up to the cap.
    void grow() {
        bytes_.reserve(std::min(cap_, std::max<std::size_t>(64 * 1024, bytes_.capacity() * 2)));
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

/// The size of the gzip member header at the start of `data` when it is one the fast decoder
/// may read past: what zlib accepts, without a header check value. A header with a check
/// value, a damaged or a cut header gives nothing, and zlib reads the data instead.
std::optional<std::size_t> plain_header_size(std::span<const std::uint8_t> data) {
    constexpr std::uint8_t extra = 0x04, name = 0x08, comment = 0x10, header_crc = 0x02;
    if (data.size() < 10 || data[0] != 0x1f || data[1] != 0x8b || data[2] != Z_DEFLATED)
        return std::nullopt;
    const std::uint8_t flags = data[3];
    if ((flags & 0xe0) != 0 || (flags & header_crc) != 0)
        return std::nullopt;
    std::size_t at = 10;
    if (flags & extra) {
        if (data.size() - at < 2)
            return std::nullopt;
        const std::size_t length = data[at] | std::size_t{data[at + 1]} << 8;
        at += 2;
        if (data.size() - at < length)
            return std::nullopt;
        at += length;
    }
    for (const std::uint8_t field : {name, comment}) {
        if ((flags & field) == 0)
            continue;
        const auto end = std::find(data.begin() + static_cast<std::ptrdiff_t>(at), data.end(), 0);
        if (end == data.end())
            return std::nullopt;
        at = static_cast<std::size_t>(end - data.begin()) + 1;
    }
    return at;
}

/// The fast streaming decoder's part of a member: ISA-L inflates the deflate data and checks
/// the trailer after it, stopping exactly at the member's end.
struct IsalInflater {
    inflate_state state{};
};

}  // namespace

// The stream is read by ISA-L, which keeps memory fixed like zlib and inflates about half again
// as fast (libdeflate, faster still on whole buffers, accepts deflate data that zlib refuses,
// such as the two unused length codes of a fixed-code block, so it is not used). ISA-L's verdicts
// are not zlib's words, and some damaged data it reads differently: at the first sign of trouble (a
// header it does not read, damage, data cut short, anything but zero padding or another member
// after a member) zlib takes over from the start of the current member, passes over what was
// already handed out and goes on, so every refusal, its text and offset, is zlib's, as before.
struct Stream::State {
    std::span<const std::uint8_t> data;
    std::size_t cap;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool ended = false;
    bool over_cap = false;
    std::optional<Error> failure;

    std::unique_ptr<IsalInflater> fast;
    bool in_member = false;
    std::size_t member_start = 0;
    std::size_t member_produced = 0;
    std::optional<Inflater> inflater;

    Error fail(Error error) {
        failure = error;
        return error;
    }

    /// What one step of either decoder did. Its output counts even when it failed, as more
    /// output than the cap allows matters first.
    struct Step {
        std::size_t made = 0;
        bool member_end = false;
        std::optional<Error> failure;
    };

    /// One step of ISA-L into `out`; nothing when zlib must take over.
    std::optional<Step> fast_step(std::uint8_t* out, std::size_t room) {
        inflate_state& z = fast->state;
        if (!in_member) {
            const auto header = plain_header_size(data.subspan(consumed));
            if (!header)
                return std::nullopt;
            isal_inflate_reset(&z);
            z.crc_flag = ISAL_GZIP_NO_HDR_VER;
            consumed += *header;
            in_member = true;
        }
        z.next_in = const_cast<std::uint8_t*>(data.data() + consumed);
        z.avail_in = step(data.size() - consumed);
        z.next_out = out;
        z.avail_out = step(room);
        const std::uint32_t in_before = z.avail_in;
        const std::uint32_t out_before = z.avail_out;
        const int code = isal_inflate(&z);
        const std::size_t used = in_before - z.avail_in;
        consumed += used;
        const Step done{out_before - z.avail_out, z.block_state == ISAL_BLOCK_FINISH, {}};
        if (code != ISAL_DECOMP_OK)
            return std::nullopt;
        if (done.member_end) {
            in_member = false;
            return done;
        }
        // No progress with input and room left: the data ends before the member does.
        if (done.made == 0 && (consumed == data.size() || used == 0))
            return std::nullopt;
        return done;
    }

    /// One step of zlib into `out`; its refusals in its own words.
    Step zlib_step(std::uint8_t* out, std::size_t room) {
        z_stream& z = inflater->stream;
        z.next_in = const_cast<Bytef*>(data.data() + consumed);
        z.avail_in = step(data.size() - consumed);
        z.next_out = out;
        z.avail_out = step(room);
        const uInt in_before = z.avail_in;
        const uInt out_before = z.avail_out;
        const int code = ::inflate(&z, Z_NO_FLUSH);
        consumed += in_before - z.avail_in;
        const std::size_t made = out_before - z.avail_out;
        if (code == Z_STREAM_END)
            return Step{made, true, {}};
        if (code == Z_OK)
            return Step{made, false, {}};
        if (code == Z_BUF_ERROR &&
            !(consumed == data.size() || (made == 0 && in_before == z.avail_in)))
            return Step{made, false, {}};
        if (code == Z_BUF_ERROR)
            return Step{made, false, corrupt("the data ends unexpectedly")};
        return Step{made, false, corrupt(zlib_text(z, code))};
    }

    /// Hands the stream to zlib at the start of the current member, passing over the bytes of
    /// it already handed out.
    Result<void> take_over() {
        fast.reset();
        inflater.emplace();
        if (inflater->status() != Z_OK)
            return std::unexpected(
                fail(Error::io(0, "cannot start the gzip decompressor: " +
                                      zlib_text(inflater->stream, inflater->status()))));
        consumed = member_start;
        std::vector<std::uint8_t> scratch(std::min<std::size_t>(member_produced, 64 * 1024));
        while (member_produced > 0 && !ended) {
            const auto done = zlib_step(scratch.data(), std::min(member_produced, scratch.size()));
            if (done.failure)
                return std::unexpected(fail(*done.failure));
            member_produced -= done.made;
            if (done.member_end)
                KIVO_TRY(next_member());
        }
        return {};
    }

    /// After a member's end: zero padding ends the data, another member is read on, anything
    /// else is refused.
    Result<void> next_member() {
        const auto rest = data.subspan(consumed);
        if (all_zero(rest)) {
            ended = true;
            return {};
        }
        if (rest.size() >= 2 && rest[0] == 0x1f && rest[1] == 0x8b) {
            member_start = consumed;
            member_produced = 0;
            if (inflater)
                ::inflateReset(&inflater->stream);
            return {};
        }
        if (fast)
            return take_over();
        return std::unexpected(
            fail(corrupt("unexpected data after the end at offset " + std::to_string(consumed))));
    }
};

Stream::Stream(std::span<const std::uint8_t> data, std::size_t cap)
    : state_(std::make_unique<State>()) {
    state_->data = data;
    state_->cap = cap;
    state_->fast = std::make_unique<IsalInflater>();
    isal_inflate_init(&state_->fast->state);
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
    std::size_t filled = 0;
    std::uint8_t probe = 0;
    while (!s.ended && (filled < out.size() || s.produced == s.cap)) {
        // With the cap reached, one more byte of output tells whether there is more.
        const bool probing = s.produced == s.cap;
        auto* target = probing ? &probe : out.data() + filled;
        const std::size_t room = probing ? 1 : std::min(out.size() - filled, s.cap - s.produced);
        State::Step done;
        if (s.fast) {
            const auto fast = s.fast_step(target, room);
            if (!fast) {
                KIVO_TRY(s.take_over());
                continue;
            }
            done = *fast;
        } else {
            done = s.zlib_step(target, room);
        }
        if (probing && done.made > 0) {
            s.over_cap = true;
            s.ended = true;
            break;
        }
        filled += done.made;
        s.produced += done.made;
        s.member_produced += done.made;
        if (done.failure)
            return std::unexpected(s.fail(*done.failure));
        // One member is complete and checked; gzip reads on while more members follow.
        if (done.member_end)
            KIVO_TRY(s.next_member());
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
        // A full buffer (the announced size reached) looks for more in a small one before
        // moving everything to a larger one.
        if (produced == out.bytes.capacity() && produced < cap) {
            std::array<std::uint8_t, 4096> probe;
            const std::size_t made = KIVO_TRY(stream.read(probe));
            if (made == 0)
                break;
            output.make_room(produced);
            std::copy_n(probe.begin(), made,
                        out.bytes.begin() + static_cast<std::ptrdiff_t>(produced));
            produced += made;
            continue;
        }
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

Result<Deflated> deflate_sync_fast(std::span<const std::uint8_t> bytes, std::size_t capacity) {
    // The compressor's state and its level-1 tables (about 370 KiB) are kept per thread, since
    // a publication compresses thousands of small pieces; each run starts from a fresh state.
    struct Compressor {
        isal_zstream stream{};
        std::vector<std::uint8_t> level_buffer = std::vector<std::uint8_t>(ISAL_DEF_LVL1_DEFAULT);
    };
    thread_local const auto compressor = std::make_unique<Compressor>();
    isal_zstream& z = compressor->stream;
    isal_deflate_init(&z);
    z.level = 1;
    z.level_buf = compressor->level_buffer.data();
    z.level_buf_size = static_cast<std::uint32_t>(compressor->level_buffer.size());
    z.gzip_flag = IGZIP_DEFLATE;
    z.end_of_stream = 0;
    Deflated out;
    out.bytes.resize(capacity);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool flushed = false;
    for (;;) {
        const std::size_t remaining = bytes.size() - consumed;
        const bool last = remaining <= zlib_step;
        z.flush = last ? SYNC_FLUSH : NO_FLUSH;
        z.next_in = const_cast<std::uint8_t*>(bytes.data() + consumed);
        z.avail_in = step(remaining);
        z.next_out = out.bytes.data() + produced;
        z.avail_out = step(capacity - produced);
        const std::uint32_t in_before = z.avail_in;
        const std::uint32_t out_before = z.avail_out;
        const int code = isal_deflate(&z);
        consumed += in_before - z.avail_in;
        produced += out_before - z.avail_out;
        if (code != COMP_OK)
            return std::unexpected(
                Error::message("deflate failed: ISA-L error " + std::to_string(code)));
        // All input in and room left over (or a compressor waiting for a new block) means the
        // flush is complete.
        flushed = last && z.avail_in == 0 &&
                  (z.avail_out > 0 || z.internal_state.state == ZSTATE_NEW_HDR);
        if (flushed || produced == capacity ||
            (in_before == z.avail_in && out_before == z.avail_out))
            break;
    }
    out.bytes.resize(produced);
    out.consumed = flushed;
    return out;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // ISA-L's CRC-32 is zlib's, several times as fast.
    return crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

}  // namespace kivo::gzip
