#pragma once

#include "kivo/error.hpp"

#include <string>
#include <string_view>

namespace kivo::url {

/// An absolute URL as libcurl's URL parser understands it.
class Url {
  public:
    /// Parses `text`. Fails with a `Message` error carrying the parser's own text (for
    /// example "Bad scheme" for an empty text).
    [[nodiscard]] static Result<Url> parse(std::string_view text);

    /// The whole URL as the parser writes it back.
    [[nodiscard]] const std::string& href() const noexcept { return href_; }
    /// The scheme, in lower case.
    [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
    /// The host in lower case (an IPv6 address keeps its brackets); empty when there is none.
    [[nodiscard]] const std::string& host() const noexcept { return host_; }
    /// The serialised origin: scheme, "://", host and ":" port only when the port is not the
    /// scheme's default; "null" for a URL without a host.
    [[nodiscard]] std::string origin() const;

  private:
    std::string href_, scheme_, host_, port_;
};

/// True for a host of this machine's loopback interface as `Url::host` writes it:
/// "localhost", an IPv4 address in 127.0.0.0/8, or "[::1]" (also as an IPv4-mapped address).
[[nodiscard]] bool loopback_host(std::string_view host) noexcept;

/// A registry base URL without its trailing "/"s: written with or without them, it names
/// one registry, so the keys, pins and libraries derived from it are the same.
[[nodiscard]] std::string_view registry_base(std::string_view base_url) noexcept;

/// Where the registry at `base_url` serves a project's publisher resources: the base URL
/// without its trailing "/"s, then "/v2/" and `project`. Nothing is checked here
/// (`registry::ProjectPaths::of` checks the project first).
[[nodiscard]] std::string project_base(std::string_view base_url, std::string_view project);

}  // namespace kivo::url
