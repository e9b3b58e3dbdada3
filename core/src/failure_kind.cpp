#include "kivo/failure_kind.hpp"

namespace kivo {

std::string_view failure_kind_name(FailureKind kind) noexcept {
    // No default: a kind without a name does not compile.
    switch (kind) {
    case FailureKind::failed:
        return "failed";
    case FailureKind::invalid_input:
        return "invalid_input";
    case FailureKind::not_found:
        return "not_found";
    case FailureKind::conflict:
        return "conflict";
    case FailureKind::refused:
        return "refused";
    case FailureKind::no_key:
        return "no_key";
    case FailureKind::key_store_unavailable:
        return "key_store_unavailable";
    case FailureKind::too_large:
        return "too_large";
    case FailureKind::network:
        return "network";
    case FailureKind::disk_full:
        return "disk_full";
    case FailureKind::cancelled:
        return "cancelled";
    case FailureKind::damaged_install:
        return "damaged_install";
    case FailureKind::cannot_confine:
        return "cannot_confine";
    }
    return "failed";
}

}  // namespace kivo
