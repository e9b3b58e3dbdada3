#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

/// SHA-256 of many streams at once: sixteen lanes side by side in AVX-512 registers, about
/// twice what the SHA instructions do for one stream on the same core, and one stream alone
/// with the SHA instructions. Only for processors that have both; `enabled()` says so, and
/// callers use `Sha256` otherwise.
namespace kivo::sha256_lanes {

inline constexpr std::size_t count = 16;
inline constexpr std::size_t block = 64;

/// The eight words of one stream's state.
using Words = std::array<std::uint32_t, 8>;
inline constexpr Words initial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

/// True when this processor has AVX-512 (F, BW) and the SHA instructions, and the lanes have
/// not been turned off.
[[nodiscard]] bool enabled() noexcept;
/// Turns the lanes off, or back on where the processor has them: both ways can be compared.
void set_enabled_for_testing(bool on) noexcept;

/// Advances each lane's state by `blocks` blocks; lane l reads them from `base + offsets[l]`
/// on. Offsets stay below 2^31. Only when `enabled()`.
void compress(std::array<Words, count>& states, const std::uint8_t* base,
              const std::array<std::uint32_t, count>& offsets, std::size_t blocks) noexcept;

/// Advances one stream's state by `blocks` blocks from `data`. Only when `enabled()`.
void compress_one(Words& state, const std::uint8_t* data, std::size_t blocks) noexcept;

/// The digest, as 64 lowercase hexadecimal characters, of a stream whose first `length` bytes
/// (a multiple of the block) went into `state` and whose last bytes are `tail` (less than a
/// block). Only when `enabled()`.
[[nodiscard]] std::string finish(Words state, std::uint64_t length,
                                 std::span<const std::uint8_t> tail);

}  // namespace kivo::sha256_lanes
