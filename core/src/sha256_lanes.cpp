/*
 * Computes SHA-256 with special processor instructions: compress() advances sixteen independent
 * messages at once with AVX-512, compress_one() a single message with the SHA instructions, and
 * finish() pads the last bytes of a message, runs them through compress_one() and returns the hex
 * digest. None of the three tests the processor, so enabled() must have returned true first, or an
 * instruction may fault. Both compressors take whole blocks and update states in place, so a state
 * can pass from one to the other between blocks.
 */
#include "kivo/sha256_lanes.hpp"

#include "kivo/digest.hpp"

#include <cpuid.h>
#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start some results from a deliberately undefined register,
// which its own warnings then flag at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <atomic>
#include <cstring>

namespace kivo::sha256_lanes {
namespace {

// The alignment serves the aligned load in compress_one(), which takes four constants at a time,
// at multiples of 16 bytes.
alignas(64) constexpr std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

bool processor_has_them() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 7 || !__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19), osxsave = c & (1u << 27);
    // Without OSXSAVE the xgetbv below would itself fault, so this return has to come before it.
    if (!ssse3 || !sse41 || !osxsave)
        return false;
    // The system must save the AVX-512 registers (and the SSE and AVX ones below them).
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0xe6) != 0xe6)
        return false;
    __cpuid_count(7, 0, a, b, c, d);
    const bool avx512f = b & (1u << 16), sha = b & (1u << 29), avx512bw = b & (1u << 30);
    return avx512f && avx512bw && sha;
}

// Worked out once, while static objects are initialized; until then it reads as false, so an
// earlier initializer that calls enabled() is told no.
const bool available = processor_has_them();
std::atomic<bool> turned_on{true};

}  // namespace

bool enabled() noexcept {
    // The flag guards no other data, so relaxed order is enough. Turning it on cannot make up for
    // missing instructions.
    return available && turned_on.load(std::memory_order_relaxed);
}

void set_enabled_for_testing(bool on) noexcept {
    turned_on.store(on, std::memory_order_relaxed);
}

// Each lane's words sit in one column of eight registers; the message words of all lanes are
// gathered from their own places in memory, one register per word.
__attribute__((target("avx512f,avx512bw"))) void
compress(std::array<Words, count>& states, const std::uint8_t* base,
         const std::array<std::uint32_t, count>& offsets, std::size_t blocks) noexcept {
    // Index of each lane's first word, counted in 32-bit words over the states laid end to end.
    // Adding i picks word i: lane 2, word 3 is 16 + 3 = 19. This needs Words to be eight packed
    // 32-bit words.
    const __m512i columns =
        _mm512_setr_epi32(0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120);
    auto* words = reinterpret_cast<int*>(states.data());
    __m512i s[8];
    for (int i = 0; i < 8; ++i)
        s[i] = _mm512_i32gather_epi32(_mm512_add_epi32(columns, _mm512_set1_epi32(i)), words, 4);
    // Reverses the bytes within each 32-bit word, since SHA-256 reads its words big-endian: bytes
    // 01 02 03 04 load as 0x04030201 and become 0x01020304.
    const __m512i swap =
        _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    // Byte offsets from base, hence the gather scale of 1 below. The gather takes its indices as
    // signed 32-bit numbers, so each lane's data must end within 2^31 bytes of base.
    __m512i at = _mm512_loadu_si512(offsets.data());
    for (std::size_t n = 0; n < blocks; ++n) {
        __m512i w[16];
        for (int t = 0; t < 16; ++t)
            w[t] = _mm512_shuffle_epi8(
                _mm512_i32gather_epi32(_mm512_add_epi32(at, _mm512_set1_epi32(4 * t)), base, 1),
                swap);
        __m512i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        for (int t = 0; t < 64; ++t) {
            // w is a ring of sixteen schedule words, and w[t & 15] still holds the one from
            // sixteen rounds ago. For t = 16, slot 0 gains s0 of slot 1, s1 of slot 14, and slot
            // 9.
            if (t >= 16) {
                const __m512i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
                const __m512i s0 =
                    _mm512_ternarylogic_epi32(_mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18),
                                              _mm512_srli_epi32(w15, 3), 0x96);
                const __m512i s1 =
                    _mm512_ternarylogic_epi32(_mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19),
                                              _mm512_srli_epi32(w2, 10), 0x96);
                w[t & 15] = _mm512_add_epi32(_mm512_add_epi32(w[t & 15], s0),
                                             _mm512_add_epi32(w[(t - 7) & 15], s1));
            }
            // The last arguments are truth tables over three inputs: 0x96 is their exclusive or,
            // 0xca takes f where e is 1 and g where it is 0, and 0xe8 is the majority.
            const __m512i sum1 = _mm512_ternarylogic_epi32(
                _mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25), 0x96);
            const __m512i choice = _mm512_ternarylogic_epi32(e, f, g, 0xca);
            const __m512i t1 = _mm512_add_epi32(
                _mm512_add_epi32(h, sum1),
                _mm512_add_epi32(choice,
                                 _mm512_add_epi32(w[t & 15], _mm512_set1_epi32(static_cast<int>(
                                                                 round_constants[t])))));
            const __m512i sum0 = _mm512_ternarylogic_epi32(
                _mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22), 0x96);
            const __m512i majority = _mm512_ternarylogic_epi32(a, b, c, 0xe8);
            h = g;
            g = f;
            f = e;
            e = _mm512_add_epi32(d, t1);
            d = c;
            c = b;
            b = a;
            a = _mm512_add_epi32(t1, _mm512_add_epi32(sum0, majority));
        }
        s[0] = _mm512_add_epi32(s[0], a);
        s[1] = _mm512_add_epi32(s[1], b);
        s[2] = _mm512_add_epi32(s[2], c);
        s[3] = _mm512_add_epi32(s[3], d);
        s[4] = _mm512_add_epi32(s[4], e);
        s[5] = _mm512_add_epi32(s[5], f);
        s[6] = _mm512_add_epi32(s[6], g);
        s[7] = _mm512_add_epi32(s[7], h);
        at = _mm512_add_epi32(at, _mm512_set1_epi32(static_cast<int>(block)));
    }
    for (int i = 0; i < 8; ++i)
        _mm512_i32scatter_epi32(words, _mm512_add_epi32(columns, _mm512_set1_epi32(i)), s[i], 4);
}

// The SHA instructions keep the state as ABEF and CDGH.
__attribute__((target("sha,sse4.1,ssse3"))) void
compress_one(Words& state, const std::uint8_t* data, std::size_t blocks) noexcept {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    low = _mm_shuffle_epi32(low, 0xb1);               // CDAB
    high = _mm_shuffle_epi32(high, 0x1b);             // EFGH
    __m128i abef = _mm_alignr_epi8(low, high, 8);     // ABEF
    __m128i cdgh = _mm_blend_epi16(high, low, 0xf0);  // CDGH
    for (std::size_t n = 0; n < blocks; ++n, data += block) {
        const __m128i abef_before = abef, cdgh_before = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), swap);
        for (int g = 0; g < 16; ++g) {
            if (g >= 4) {
                // For g = 4 this makes words 16 to 19: msg1 adds s0 of words 1 to 4 to words 0 to
                // 3, the alignr brings in words 9 to 12, and msg2 adds s1 of words 14 to 17,
                // making 16 and 17 on the way.
                __m128i x = _mm_sha256msg1_epu32(w[g % 4], w[(g + 1) % 4]);
                x = _mm_add_epi32(x, _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4));
                w[g % 4] = _mm_sha256msg2_epu32(x, w[(g + 3) % 4]);
            }
            __m128i m = _mm_add_epi32(w[g % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                    &round_constants[4 * g])));
            // Two rounds return the new ABEF, and the old ABEF is by then the new CDGH, so the
            // variables trade roles without a move. The second call trades them back, using the
            // upper two words that the shuffle brings down.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
            m = _mm_shuffle_epi32(m, 0x0e);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, m);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// length counts the bytes already compressed into state, without the tail. The tail may be at most
// 119 bytes, or its padding would not fit in two blocks.
std::string finish(Words state, std::uint64_t length, std::span<const std::uint8_t> tail) {
    // The tail, a 1 bit, zeros, and the length in bits: one block or two.
    std::uint8_t last[2 * block] = {};
    std::memcpy(last, tail.data(), tail.size());
    last[tail.size()] = 0x80;
    // The 0x80 byte and the length take nine bytes: a tail of 55 makes 64 and fits one block, 56
    // makes 65 and needs two.
    const std::size_t blocks = tail.size() + 9 <= block ? 1 : 2;
    const std::uint64_t bits = (length + tail.size()) * 8;
    for (int i = 0; i < 8; ++i)
        last[blocks * block - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    compress_one(state, last, blocks);
    std::uint8_t out[32];
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
    return hex(out);
}

}  // namespace kivo::sha256_lanes
