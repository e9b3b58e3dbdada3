// Gunzip and tar reading next to `gzip -d` and `tar -t` on the same package file (100 files
// of 1 MiB, about 50 MiB gzip-compressed), and the incremental cutter on it next to
// `gzip -d | gzip -1` (MB/s of tar, and the bytes an update moves when one file of 100
// changes). Both sides start from the file; the tools' times exclude starting a process.
// Each side's time is its best run.
// Ratios (x_…, tool time over ours) above 1 mean we are faster than the tool.
#include "kivo/digest.hpp"
#include "kivo/gzip.hpp"
#include "kivo/incremental.hpp"
#include "kivo/publish.hpp"
#include "kivo/tar.hpp"

#include "tool_timing.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kivo::bench::report_ratio;
using kivo::bench::since;
using kivo::bench::tool_seconds;

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The indexes 0 to 99 name the files, so `make_tar` can take `file_count` itself to mean that no
// file is changed.
constexpr std::size_t file_count = 100;
constexpr std::size_t file_size = 1 << 20;  // 100 files of 1 MiB

/// Half noise, half text: compresses about as well as a game's files.
Bytes content(std::size_t index, std::uint64_t salt) {
    Bytes out(file_size);
    // A zero state would stay zero under the shifts below, so `index + 1` keeps file 0 with salt 0
    // away from it. Another salt gives the same index different noise and leaves its text blocks
    // alone.
    std::uint64_t x = (index + 1) * 0x9e3779b97f4a7c15ULL ^ salt;
    for (std::size_t at = 0; at < out.size(); at += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Blocks of 4096 bytes alternate: bytes 0 to 4095 are text, 4096 to 8191 noise. The
        // generator steps through text blocks too. The constant reads as text because a
        // little-endian machine stores its lowest byte, 0x61, first.
        std::uint64_t word = (at / 4096) % 2 ? x : 0x2065756c61762061ULL;  // "a value "
        std::memcpy(out.data() + at, &word, std::min<std::size_t>(8, out.size() - at));
    }
    return out;
}

// Writes `len - 1` zero-padded octal digits and leaves the field's last byte as it was, so a
// zeroed header supplies the terminator: 0644 with `len` 8 becomes "0000644" and a NUL. The value
// must fit in those digits, since the copy would keep only the leading ones.
void put_octal(Bytes& block, std::size_t at, std::size_t len, std::uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*llo", static_cast<int>(len - 1),
                  static_cast<unsigned long long>(value));
    std::memcpy(block.data() + at, buffer, len - 1);
}

Bytes make_tar(std::size_t changed_file) {
    Bytes tar;
    for (std::size_t i = 0; i < file_count; ++i) {
        Bytes header(512, 0);
        const std::string name = "Game.app/Contents/Resources/file" + std::to_string(i);
        std::memcpy(header.data(), name.data(), name.size());
        put_octal(header, 100, 8, 0644);
        put_octal(header, 108, 8, 0);
        put_octal(header, 116, 8, 0);
        // 1 MiB is 4000000 in octal, stored as "00004000000".
        put_octal(header, 124, 12, file_size);
        put_octal(header, 136, 12, 0);
        header[156] = '0';
        // The literal is split because "\000" in one piece would be a single octal escape. Eight
        // bytes are copied: the magic with its NUL, then the version "00".
        std::memcpy(header.data() + 257,
                    "ustar\0"
                    "00",
                    8);
        // The tar checksum is taken with its own field filled with spaces, so this must come after
        // all other fields are set and before the sum.
        std::memset(header.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (auto b : header)
            sum += b;
        // Six digits fill bytes 148 to 153, and the two spaces left behind them end the number.
        // The largest possible sum, 512 * 255 = 130560, is 377000 in octal and still fits.
        put_octal(header, 148, 7, sum);
        tar.insert(tar.end(), header.begin(), header.end());
        const auto data = content(i, i == changed_file ? 1 : 0);
        tar.insert(tar.end(), data.begin(), data.end());
        // Rounds up to whole 512-byte blocks, as the next header must start on one; 1 MiB is
        // already a multiple, so nothing is added at the present `file_size`.
        tar.resize((tar.size() + 511) / 512 * 512, 0);
    }
    // Two zero blocks mark the end of a tar archive.
    tar.resize(tar.size() + 1024, 0);
    return tar;
}

struct Fixture {
    fs::path dir;
    Bytes tar;
    Bytes package;
    fs::path package_path;
    fs::path changed_path;

    Fixture() {
        dir = fs::temp_directory_path() / ("kivo-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        tar = make_tar(file_count);
        package = *kivo::gzip::compress(tar, 6);
        package_path = dir / "package.tar.gz";
        changed_path = dir / "changed.tar.gz";
        write(package_path, package);
        // Differs from the first package's tar only in the noise blocks of file 50; sizes and
        // headers are equal.
        write(changed_path, *kivo::gzip::compress(make_tar(50), 6));
    }
    ~Fixture() { fs::remove_all(dir); }

    static void write(const fs::path& path, const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
};

// Built on the first call, which each benchmark makes before its timed loop, and then shared by
// all of them.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Gunzip(benchmark::State& state) {
    auto& f = fixture();
    double ours = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Reading the file is timed because `gzip -d` reads it too. The second argument, 512 MiB,
        // is well above the tar's 104,909,824 bytes.
        auto out = kivo::gzip::decompress(kivo::bench::read_file(f.package_path), 512u << 20);
        benchmark::DoNotOptimize(out);
        // The clock is read while `out` is still alive, so freeing it does not count in `ours`.
        ours = std::min(ours, since(start));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.tar.size()));
    report_ratio(state, "x_gzip_d",
                 tool_seconds("gzip -d -c " + f.package_path.string() + " > /dev/null"), ours);
}

// `tar -t` seeks from header to header of a file; the mapped file gives the reader the
// same: only the pages of the headers are read.
void BM_TarRead(benchmark::State& state) {
    auto& f = fixture();
    const auto tar_path = f.dir / "package.tar";
    // Written into the fixture's directory, so `~Fixture` removes it as well.
    Fixture::write(tar_path, f.tar);
    double ours = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const kivo::bench::MappedFile file(tar_path);
        kivo::tar::Reader reader(file.bytes());
        std::size_t entries = 0;
        // `next()` has two layers: an empty outer value ends the archive, an inner one without an
        // entry is a failure and stops the loop.
        while (auto entry = reader.next()) {
            if (!*entry)
                break;
            benchmark::DoNotOptimize(reader.data(**entry).data());
            ++entries;
        }
        benchmark::DoNotOptimize(entries);
        ours = std::min(ours, since(start));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.tar.size()));
    report_ratio(state, "x_tar_t", tool_seconds("tar -tf " + tar_path.string() + " > /dev/null"),
                 ours);
}

void BM_GunzipAndReadTar(benchmark::State& state) {
    auto& f = fixture();
    double ours = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = kivo::gzip::decompress(kivo::bench::read_file(f.package_path), 512u << 20);
        // The reader works on the bytes held by `out`, which therefore has to outlive it.
        kivo::tar::Reader reader(out->bytes);
        while (auto entry = reader.next())
            if (!*entry)
                break;
        ours = std::min(ours, since(start));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.tar.size()));
    report_ratio(state, "x_tar_tz",
                 tool_seconds("tar -tzf " + f.package_path.string() + " > /dev/null"), ours);
}

void BM_SplitArchive(benchmark::State& state) {
    auto& f = fixture();
    // Sends nothing: it answers with the digest and size of the bytes it is handed, so the hashing
    // done here counts in our time.
    const kivo::incremental::Upload upload =
        [](std::span<const std::uint8_t> bytes) -> kivo::Result<kivo::incremental::Uploaded> {
        return kivo::incremental::Uploaded{kivo::digest(bytes), bytes.size()};
    };
    double ours = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = kivo::publish::split_archive(f.package_path, true, upload);
        benchmark::DoNotOptimize(out);
        ours = std::min(ours, since(start));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.tar.size()));
    report_ratio(
        state, "x_gunzip_gzip1",
        tool_seconds("gzip -d -c " + f.package_path.string() + " | gzip -1 -c > /dev/null"), ours);

    // What an update moves: data parts of the new cut not in the old one, plus the inline
    // bytes, which travel in the release record.
    const auto before = *kivo::publish::split_archive(f.package_path, true, upload);
    const auto after = *kivo::publish::split_archive(f.changed_path, true, upload);
    std::set<std::string> known;
    for (const auto& part : *before.parts)
        if (const auto* data = part.data())
            known.insert(data->digest);
    // Parts are matched by digest alone, so a data part that merely shifted within the archive
    // costs nothing. Inline bytes are summed in full, changed or not, and kept out of `moved`.
    double moved = 0, inline_bytes = 0;
    for (const auto& part : *after.parts) {
        if (const auto* data = part.data()) {
            if (!known.contains(data->digest))
                moved += static_cast<double>(data->size);
        } else {
            inline_bytes += static_cast<double>(part.inline_bytes()->bytes.size());
        }
    }
    state.counters["archive_bytes"] = static_cast<double>(after.size);
    state.counters["changed_data_bytes"] = moved;
    state.counters["inline_bytes"] = inline_bytes;
}

// The minimum time gives the slow rows repeated runs to take the best from.
BENCHMARK(BM_Gunzip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TarRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GunzipAndReadTar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SplitArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    return kivo::bench::run_benchmarks(argc, argv);
}
