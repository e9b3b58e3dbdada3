#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::devregistry {

/// How to answer a Range header for a body of known size.
struct RangeChoice {
    enum Kind {
        whole,          // no usable single range: the whole body, status 200
        part,           // bytes `first` to `last`, both included: status 206
        unsatisfiable,  // the range starts past the end: status 416
    } kind = whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

/// One byte range at most is served: a header that asks for several ranges, uses another
/// unit or is malformed is answered with the whole body, so no request can make the answer
/// larger than the body itself.
[[nodiscard]] RangeChoice choose_range(std::string_view header, std::uint64_t size) noexcept;

}  // namespace kivo::devregistry
