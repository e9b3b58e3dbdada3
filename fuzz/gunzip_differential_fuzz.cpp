// The fast decoders against zlib on the same bytes: whole-buffer and streamed gunzip must give
// zlib's bytes, or refuse where zlib refuses, in the same words either way. Input that does not
// start as gzip is taken as raw deflate and wrapped in a gzip header and a trailer that fits
// what a decoder made of it, so that damage inside the deflate data is not caught by the check
// value alone and the decoders' own strictness is compared.
#include "kivo/gzip.hpp"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t cap = 1 << 16;

struct Reference {
    Bytes bytes;
    bool over_cap = false;
    // zlib's words when it refuses.
    std::string refusal;
};

// gunzip as zlib alone reads it, under the rules kivo::gzip keeps: members one after another,
// zero padding after the last, output beyond the cap only noticed.
Reference zlib_gunzip(const Bytes& data) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        std::abort();
    Reference out;
    Bytes buffer(cap + 1);
    std::size_t consumed = 0, produced = 0;
    for (;;) {
        z.next_in = const_cast<Bytef*>(data.data() + consumed);
        z.avail_in = static_cast<uInt>(data.size() - consumed);
        z.next_out = buffer.data() + produced;
        z.avail_out = static_cast<uInt>(buffer.size() - produced);
        const uInt in_before = z.avail_in, out_before = z.avail_out;
        const int code = inflate(&z, Z_NO_FLUSH);
        consumed += in_before - z.avail_in;
        produced += out_before - z.avail_out;
        if (produced > cap) {
            out.over_cap = true;
            break;
        }
        if (code == Z_STREAM_END) {
            bool zeros = true;
            for (std::size_t i = consumed; i < data.size(); ++i)
                zeros = zeros && data[i] == 0;
            if (zeros)
                break;
            if (data.size() - consumed >= 2 && data[consumed] == 0x1f &&
                data[consumed + 1] == 0x8b) {
                inflateReset(&z);
                continue;
            }
            inflateEnd(&z);
            out.refusal = "unexpected data after the end";
            return out;
        }
        if (code == Z_OK || (code == Z_BUF_ERROR && consumed < data.size() &&
                             !(in_before == z.avail_in && out_before == z.avail_out)))
            continue;
        out.refusal = z.msg ? z.msg : "the data ends unexpectedly";
        inflateEnd(&z);
        return out;
    }
    inflateEnd(&z);
    out.bytes.assign(buffer.begin(),
                     buffer.begin() + static_cast<std::ptrdiff_t>(std::min(produced, cap)));
    return out;
}

// Raw deflate wrapped as one gzip member whose trailer fits what zlib, or else ISA-L, inflates
// it to.
Bytes wrap(const std::uint8_t* data, std::size_t size) {
    Bytes plain(cap);
    std::size_t made = 0;
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        std::abort();
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = plain.data();
    z.avail_out = static_cast<uInt>(plain.size());
    if (inflate(&z, Z_FINISH) == Z_STREAM_END) {
        made = z.total_out;
    } else {
        static inflate_state state;
        isal_inflate_init(&state);
        state.next_in = const_cast<std::uint8_t*>(data);
        state.avail_in = static_cast<std::uint32_t>(size);
        state.next_out = plain.data();
        state.avail_out = static_cast<std::uint32_t>(plain.size());
        if (isal_inflate(&state) == ISAL_DECOMP_OK && state.block_state == ISAL_BLOCK_FINISH)
            made = state.total_out;
    }
    inflateEnd(&z);
    Bytes out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    out.insert(out.end(), data, data + size);
    const std::uint32_t crc = kivo::gzip::crc32({plain.data(), made});
    for (const std::uint32_t value : {crc, static_cast<std::uint32_t>(made)})
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
    const Bytes input = gzip ? Bytes(data, data + size) : wrap(data, size);
    const auto expected = zlib_gunzip(input);

    const auto whole = kivo::gzip::decompress(input, cap);
    kivo::gzip::Stream stream(input, cap);
    Bytes streamed;
    Bytes piece(1 + size % 4096);
    kivo::Result<std::size_t> got = 0;
    while ((got = stream.read(piece)) && *got > 0)
        streamed.insert(streamed.end(), piece.begin(),
                        piece.begin() + static_cast<std::ptrdiff_t>(*got));

    const bool refused = !expected.refusal.empty();
    // A known difference: ISA-L takes some code tables of a dynamic block that zlib refuses as
    // incomplete or oversubscribed. Such data must still match its check value and length, so
    // only deliberately made data reads; everything else must agree. Having taken such a table,
    // ISA-L may read on and refuse for what it meets later (data that ends, a code the table
    // lacks, a check value), and whether it meets the table at all can depend on how the input
    // is cut into reads: so each of the two reads refuses the data as damaged gzip, in some
    // words, or reads, and two reads give the same bytes.
    if (refused && expected.refusal.starts_with("invalid") && expected.refusal.ends_with("set")) {
        const auto damaged = [](const kivo::Error& error) {
            return error.display().starts_with("invalid gzip data: ");
        };
        if ((!whole && !damaged(whole.error())) || (!got && !damaged(got.error())) ||
            (whole && got && whole->bytes != streamed))
            std::abort();
        return 0;
    }
    if (whole.has_value() == refused || got.has_value() == refused)
        std::abort();
    if (refused) {
        if (got.error().display() != whole.error().display())
            std::abort();
        return 0;
    }
    if (whole->bytes != expected.bytes || whole->over_cap != expected.over_cap ||
        streamed != expected.bytes || stream.over_cap() != expected.over_cap)
        std::abort();
    return 0;
}
