#pragma once

#include <string_view>

namespace kivo::app {

/// The failure text for a path that cannot be handed on as text: the page, the record store
/// and the inventory take only UTF-8.
inline constexpr std::string_view not_utf8 = "path contains invalid UTF-8 characters";

}  // namespace kivo::app
