/*
 * Maps failure kinds to their enumerators' own spelling, so renaming one changes the text.
 */
#include "kivo/failure_kind.hpp"

namespace kivo {

std::string_view failure_kind_name(FailureKind kind) noexcept {
    switch (kind) {
#define KIVO_FAILURE_KIND_NAME(name, status)                                                       \
    case FailureKind::name:                                                                        \
        return #name;
        KIVO_FAILURE_KINDS(KIVO_FAILURE_KIND_NAME)
#undef KIVO_FAILURE_KIND_NAME
    }
    // Reached only by values outside the list, such as a cast integer.
    return "failed";
}

}  // namespace kivo
