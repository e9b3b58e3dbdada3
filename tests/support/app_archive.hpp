#pragma once

#include "kivo/digest.hpp"
#include "kivo/native.hpp"
#include "tar_builder.hpp"

#include <zlib.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::test {

/// The descriptor an install hands the library for `archive`: `project` at `version`, schema
/// 1, its digest and size, no proof or parts.
inline kivo::Release release_of(std::string_view project, std::string_view version,
                                std::span<const std::uint8_t> archive) {
    kivo::Release release;
    release.schema = 1;
    release.project = std::string(project);
    release.version = std::string(version);
    release.digest = kivo::digest(archive);
    release.size = archive.size();
    return release;
}

/// gzip-compresses `data` as one member.
inline std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& data) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound covers the worst case, so the single Z_FINISH call can reach Z_STREAM_END.
    std::vector<std::uint8_t> out(deflateBound(&stream, data.size()) + 64);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

/// A minimal macOS bundle: "Game.app" with an Info.plist naming its executable "game".
inline TarBuilder game_bundle(const std::string& name = "Game.app",
                              const std::string& executable = "#!/bin/sh\nexit 0\n") {
    TarBuilder tar;
    // Folders come before their contents, and the 0755 file must keep the name given in
    // CFBundleExecutable.
    tar.directory(name + "/")
        .directory(name + "/Contents/")
        .file(name + "/Contents/Info.plist",
              "<plist><dict><key>CFBundleExecutable</key><string>game</string></dict></plist>")
        .directory(name + "/Contents/MacOS/")
        .file(name + "/Contents/MacOS/game", executable, 0755);
    return tar;
}

/// A minimal Linux package: the executable "game" at its root and a data folder beside it.
inline TarBuilder game_package(const std::string& executable = "#!/bin/sh\nexit 0\n") {
    TarBuilder tar;
    tar.file("game", executable, 0755).directory("data/").file("data/level1", "first level");
    return tar;
}

}  // namespace kivo::test
