#include "kivo/checks.hpp"
#include "kivo/json.hpp"
#include "kivo/publish.hpp"

#include "publish/plan.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

namespace kivo::publish {

namespace {

struct UrlDeleter {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};

}  // namespace

Result<std::string> public_https_url(const std::string& text, std::string_view field,
                                     FixedText not_url, FixedText refused) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || text.find('\0') != std::string::npos ||
        curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::unexpected(Error::input(not_url).with_fields({field}));
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK)
            return std::nullopt;
        std::string owned = value;
        curl_free(value);
        return owned;
    };
    const auto scheme = part(CURLUPART_SCHEME);
    const auto host = part(CURLUPART_HOST);
    if (!scheme || (*scheme != "https" && *scheme != "HTTPS") || !host || host->empty() ||
        part(CURLUPART_USER) || part(CURLUPART_PASSWORD))
        return std::unexpected(Error::input(refused).with_fields({field}));
    // Host names are case-insensitive; the written form uses lower case.
    std::string lower = *host;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (curl_url_set(handle.get(), CURLUPART_HOST, lower.c_str(), 0) != CURLUE_OK)
        return std::unexpected(Error::input(not_url).with_fields({field}));
    const auto written = part(CURLUPART_URL);
    if (!written)
        return std::unexpected(Error::input(not_url).with_fields({field}));
    return *written;
}

Result<Metadata> Publish::metadata() const {
    struct Field {
        std::string_view name;
        const std::optional<std::string>& value;
    };
    const Field fields[] = {
        {"title", title}, {"description", description}, {"controls", controls}, {"cover", cover}};
    Metadata map;
    for (const auto& field : fields) {
        // An unset field is left out of the map. One that is set but empty goes on to
        // metadata_problem, which refuses it because a text needs at least one character.
        if (!field.value)
            continue;
        if (auto problem = metadata_problem(field.name, *field.value))
            return std::unexpected(Error::message(std::move(*problem))
                                       .with_failure_kind(FailureKind::invalid_input)
                                       .with_fields({field.name}));
        map.emplace(field.name, *field.value);
    }
    // Called for its checks alone; the map keeps the cover text as it was given.
    if (cover)
        KIVO_TRY(public_https_url(*cover, "cover", "Invalid cover URL",
                                  "Cover requires an HTTPS URL without credentials"));
    return map;
}

Result<Metadata> check_options(const Publish& options) {
    if (!options.file && options.native_target.empty() && !options.web_dir && !options.web_url)
        return std::unexpected(
            Error::input("Supply a native file, a platform package, a web folder or a web URL")
                .with_fields({"file", "native_target", "web_dir", "web_url"}));
    auto metadata = KIVO_TRY(options.metadata());
    // Without this test a repeated key would pass unnoticed: packages.emplace in release_manifest
    // keeps the first entry and drops the second after its archive has already been split. The
    // views point into options, which outlives the set.
    std::set<std::string_view> keys;
    for (const auto& [key, path] : options.native_target)
        if (!keys.insert(key).second)
            return std::unexpected(Error::input("Each platform may have only one native package")
                                       .with_fields({"native_target"}));
    return metadata;
}

}  // namespace kivo::publish
