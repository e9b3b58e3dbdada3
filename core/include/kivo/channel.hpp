#pragma once

#include <optional>
#include <string_view>

namespace kivo {

/// A release channel of the registry: the selector that follows a channel instead of naming
/// an exact version, and the channel an installed release came from.
enum class Channel { stable, beta };

/// Every channel, in declaration order.
inline constexpr Channel channels[] = {Channel::stable, Channel::beta};

/// The channel's name, as selectors, paths and stored records write it.
[[nodiscard]] constexpr std::string_view channel_name(Channel channel) noexcept {
    switch (channel) {
    case Channel::stable:
        return "stable";
    case Channel::beta:
        return "beta";
    }
    return "stable";
}

/// The channel `text` names exactly (letter case counts), or none for any other text, an
/// exact version included.
[[nodiscard]] constexpr std::optional<Channel> parse_channel(std::string_view text) noexcept {
    for (const Channel channel : channels)
        if (text == channel_name(channel))
            return channel;
    return std::nullopt;
}

}  // namespace kivo
