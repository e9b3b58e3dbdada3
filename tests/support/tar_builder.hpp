#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::test {

/// Builds tar archives in memory for tests, hostile ones included: any path, type flag,
/// mode or size can be written as is.
class TarBuilder {
  public:
    /// Adds one ustar header (name up to 100 bytes) and `data` padded to whole blocks.
    /// `declared_size` overrides the size field (to declare more data than follows).
    TarBuilder& entry(const std::string& path, char type, unsigned mode, const std::string& data,
                      const std::string& link = "", long long declared_size = -1) {
        if (path.size() > 100)
            throw std::invalid_argument("path too long for a plain ustar name");
        char header[512] = {};
        std::memcpy(header, path.data(), path.size());
        std::snprintf(header + 100, 8, "%07o", mode);
        std::snprintf(header + 108, 8, "%07o", 0);
        std::snprintf(header + 116, 8, "%07o", 0);
        std::snprintf(header + 124, 12, "%011llo",
                      static_cast<unsigned long long>(declared_size >= 0 ? declared_size
                                                                         : data.size()));
        std::snprintf(header + 136, 12, "%011o", 0);
        header[156] = type;
        std::memcpy(header + 157, link.data(), std::min<std::size_t>(link.size(), 100));
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char byte : header)
            sum += byte;
        std::snprintf(header + 148, 8, "%06o", sum);
        header[155] = ' ';
        bytes_.append(header, sizeof header);
        bytes_ += data;
        bytes_.append((512 - data.size() % 512) % 512, '\0');
        return *this;
    }
    TarBuilder& file(const std::string& path, const std::string& data, unsigned mode = 0644) {
        return entry(path, '0', mode, data);
    }
    TarBuilder& directory(const std::string& path, unsigned mode = 0755) {
        return entry(path, '5', mode, "");
    }

    /// The archive with its two end-of-archive blocks.
    [[nodiscard]] std::string tar() const { return bytes_ + std::string(1024, '\0'); }
    /// The archive without end blocks, cut to `length` bytes.
    [[nodiscard]] std::string cut(std::size_t length) const { return bytes_.substr(0, length); }

  private:
    std::string bytes_;
};

/// gzip-compresses `data` (one member).
inline std::vector<std::uint8_t> gzip(const std::string& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::vector<std::uint8_t> out(deflateBound(&stream, data.size()) + 64);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

/// A minimal bundle "Game.app" with an Info.plist and an executable.
inline TarBuilder game_bundle(const std::string& name = "Game.app",
                              const std::string& executable = "#!/bin/sh\nexit 0\n") {
    TarBuilder tar;
    tar.directory(name + "/")
        .directory(name + "/Contents/")
        .file(name + "/Contents/Info.plist",
              "<plist><dict><key>CFBundleExecutable</key><string>game</string></dict></plist>")
        .directory(name + "/Contents/MacOS/")
        .file(name + "/Contents/MacOS/game", executable, 0755);
    return tar;
}

}  // namespace kivo::test
