#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kivo {

/// The bytes of `text`, without copying; valid while `text` is.
[[nodiscard]] inline std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
[[nodiscard]] std::string digest(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string digest(std::string_view bytes);

/// Lowercase hexadecimal form of `bytes`, most significant nibble first.
[[nodiscard]] std::string hex(std::span<const std::uint8_t> bytes);

/// An incremental SHA-256, for content too large to hold in memory at once.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    /// The digest of everything fed so far, as 64 lowercase hexadecimal characters.
    [[nodiscard]] std::string finish();

  private:
    struct State;
    State* state_;
};

}  // namespace kivo
