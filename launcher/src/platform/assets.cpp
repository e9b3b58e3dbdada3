/*
 * Looks files up by path in the table compiled into the program and unpacks them with Brotli. Page
 * requests go through find_asset, which hides "/shell/", while shell_script reaches those scripts
 * through embedded directly and turns an unknown or damaged one into an empty string.
 */
#include "assets.hpp"

#include <brotli/decode.h>

namespace kivo::app::platform {

namespace {

constexpr std::string_view shell_folder = "/shell/";

const Asset* embedded(std::string_view path) {
    for (const auto& asset : embedded_assets())
        if (asset.path == path)
            return &asset;
    return nullptr;
}

}  // namespace

const Asset* find_asset(std::string_view path) {
    if (path == "/")
        path = "/index.html";
    if (path.starts_with(shell_folder))
        return nullptr;
    return embedded(path);
}

std::string shell_script(std::string_view name) {
    const Asset* asset = embedded(std::string(shell_folder) + std::string(name));
    if (asset == nullptr)
        return {};
    return decompress(*asset).value_or(std::string());
}

std::optional<std::string> decompress(const Asset& asset) {
    std::string out(asset.size, '\0');
    std::size_t written = out.size();
    const auto result =
        BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &written,
                                reinterpret_cast<std::uint8_t*>(out.data()));
    // The decoder takes written as the room in out and sets it to the bytes produced, so data that
    // unpacks to fewer than asset.size is refused too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size)
        return std::nullopt;
    return out;
}

}  // namespace kivo::app::platform
