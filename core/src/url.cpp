/*
 * Splits a URL into parts with libcurl's URL parser, and derives origins, loopback checks and
 * registry paths. Parsing loads one curl handle and reads each part back from it, stopping at the
 * first error. The origin string relies on that step having lower-cased scheme and host and
 * dropped a default port. The remaining functions work on plain string views and share no state
 * with the parsed URL.
 */
#include "kivo/url.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <string>

namespace kivo::url {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};

Error parser_error(CURLUcode code) {
    return Error::message(curl_url_strerror(code));
}

// One part of the parsed URL; absent parts (no host, default port) read as empty.
Result<std::string> part(CURLU* handle, CURLUPart which, unsigned flags) {
    char* text = nullptr;
    const CURLUcode code = curl_url_get(handle, which, &text, flags);
    // Copied before the free, since curl allocates the text; it stays null when the part is
    // absent.
    std::string value = text != nullptr ? text : "";
    curl_free(text);
    switch (code) {
    case CURLUE_OK:
    case CURLUE_NO_HOST:
    case CURLUE_NO_PORT:
        return value;
    default:
        return std::unexpected(parser_error(code));
    }
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
    // The parser takes C strings; an embedded NUL would silently cut the URL short.
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(parser_error(CURLUE_MALFORMED_INPUT));
    std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
    if (!handle)
        return std::unexpected(parser_error(CURLUE_OUT_OF_MEMORY));
    const std::string owned(text);
    // With no flags curl guesses no scheme, so "example.com/x" is an error.
    if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0))
        return std::unexpected(parser_error(code));

    Url url;
    url.href_ = KIVO_TRY(part(handle.get(), CURLUPART_URL, 0));
    url.scheme_ = KIVO_TRY(part(handle.get(), CURLUPART_SCHEME, 0));
    url.host_ = KIVO_TRY(part(handle.get(), CURLUPART_HOST, 0));
    url.port_ = KIVO_TRY(part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT));
    for (std::string* text_part : {&url.scheme_, &url.host_})
        for (char& c : *text_part)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    return url;
}

std::string Url::origin() const {
    if (host_.empty())
        return "null";
    std::string origin = scheme_ + "://" + host_;
    if (!port_.empty())
        origin += ":" + port_;
    return origin;
}

bool loopback_host(std::string_view host) noexcept {
    // Case-sensitive: "LOCALHOST" matches only after parsing has lower-cased it.
    if (host == "localhost")
        return true;
    // The parser writes IPv4 addresses in dotted form (127.1 becomes 127.0.0.1) and keeps the
    // brackets of IPv6 ones.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        in6_addr address{};
        if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1)
            return false;
        return IN6_IS_ADDR_LOOPBACK(&address) ||
               (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
    }
    const std::string text(host);
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
}

std::string_view registry_base(std::string_view base_url) noexcept {
    // Strips every trailing slash; the result still points into the caller's characters.
    while (base_url.ends_with('/'))
        base_url.remove_suffix(1);
    return base_url;
}

std::string project_base(std::string_view base_url, std::string_view project) {
    return std::string(registry_base(base_url)) + "/v2/" + std::string(project);
}

}  // namespace kivo::url
