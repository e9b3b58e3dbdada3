// Reads every entry of arbitrary bytes as a tar: must never read outside the input, loop
// forever or crash, whatever the bytes.
#include "kivo/tar.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> tar(data, size);
    kivo::tar::Reader reader(tar);
    std::uint64_t previous_end = 0;
    for (;;) {
        auto entry = reader.next();
        if (!entry || !*entry)
            break;
        const auto& e = **entry;
        // Entries come in order and their data lies where the reader says.
        if (e.offset < previous_end || e.header_offset > e.offset)
            std::abort();
        previous_end = e.offset;
        const auto bytes = reader.data(e);
        if (!bytes.empty() && (bytes.data() < data || bytes.data() + bytes.size() > data + size))
            std::abort();
        if (reader.complete(e) != (bytes.size() == e.size))
            std::abort();
        if (e.path.find('\0') != std::string::npos)
            std::abort();
    }
    return 0;
}
