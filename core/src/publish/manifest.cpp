#include "kivo/checks.hpp"
#include "kivo/json.hpp"
#include "kivo/publish.hpp"
#include "kivo/signing.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <set>

namespace kivo::publish {

namespace {

using nlohmann::ordered_json;

struct UrlDeleter {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};

// A URL given for the public to open: it must parse (`not_url` otherwise) and be HTTPS
// with a host and no user name or password (`refused` otherwise). Returns its written form.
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

// A package's record in the manifest: "proof", "parts", "digest", "size", in that order.
ordered_json blob_json(const incremental::Archive& archive,
                       const std::optional<signing::Proof>& proof) {
    ordered_json blob = ordered_json::object();
    if (proof)
        blob["proof"] = signing::encode(*proof);
    if (archive.parts) {
        ordered_json parts = ordered_json::array();
        for (const auto& part : *archive.parts)
            parts.push_back(part);
        blob["parts"] = std::move(parts);
    }
    blob["digest"] = archive.digest;
    blob["size"] = archive.size;
    return blob;
}

Result<ordered_json> web_value(const Publish& options, const incremental::Upload& upload) {
    if (options.web_dir) {
        auto listing = web_files(*options.web_dir);
        if (!listing)
            return std::unexpected(std::move(listing.error()).with_fields({"web_dir"}));
        const auto& files = *listing;
        ordered_json listed = ordered_json::object();
        std::uint64_t total = 0;
        for (const auto& [relative, path] : files) {
            // One file in memory at a time.
            const auto bytes = KIVO_TRY(package_bytes(path));
            total += bytes.size();
            // The files were measured when listed; this holds if they grew since.
            if (total > limits::web_build_bytes)
                return std::unexpected(
                    Error::message(web_limit_message(WebLimit::build_size, relative, total))
                        .with_failure_kind(FailureKind::too_large)
                        .with_fields({"web_dir"}));
            const auto blob = KIVO_TRY(upload(bytes));
            listed[relative] = ordered_json{{"digest", blob.digest}, {"size", blob.size}};
        }
        return ordered_json{{"files", std::move(listed)}};
    }
    if (options.web_url) {
        const auto url =
            KIVO_TRY(public_https_url(*options.web_url, "web_url", "Invalid web build URL",
                                      "Web build URL requires HTTPS without credentials"));
        return ordered_json{{"url", url}};
    }
    return ordered_json(nullptr);
}

}  // namespace

Result<Metadata> Publish::metadata() const {
    struct Field {
        std::string_view name;
        const std::optional<std::string>& value;
    };
    const Field fields[] = {
        {"title", title}, {"description", description}, {"controls", controls}, {"cover", cover}};
    Metadata map;
    for (const auto& field : fields) {
        if (!field.value)
            continue;
        if (auto problem = metadata_problem(field.name, *field.value))
            return std::unexpected(Error::message(std::move(*problem))
                                       .with_failure_kind(FailureKind::invalid_input)
                                       .with_fields({field.name}));
        map.emplace(field.name, *field.value);
    }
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
    std::set<std::string_view> keys;
    for (const auto& [key, path] : options.native_target)
        if (!keys.insert(key).second)
            return std::unexpected(Error::input("Each platform may have only one native package")
                                       .with_fields({"native_target"}));
    return metadata;
}

Result<std::string> release_manifest(const Publish& options, const incremental::Upload& upload) {
    const auto metadata = KIVO_TRY(check_options(options));

    auto web = KIVO_TRY(web_value(options, upload));
    // Each package is read once more here, and must still be the one its check read.
    const auto checked = [&](const std::string& target) -> std::optional<std::string> {
        const auto found = options.checked.find(target);
        if (found == options.checked.end())
            return std::nullopt;
        return found->second;
    };
    std::optional<incremental::Archive> native;
    if (options.file)
        native = KIVO_TRY(incremental::split_archive(*options.file, options.incremental, upload,
                                                     checked("default")));
    std::map<std::string, incremental::Archive> packages;
    for (const auto& [key, path] : options.native_target)
        packages.emplace(key, KIVO_TRY(incremental::split_archive(path, options.incremental, upload,
                                                                  checked(key))));

    // Both files or no signing at all; a lone key signs nothing.
    const bool signs = options.signing_key && options.delegation;
    auto proof_for =
        [&](std::string_view target,
            const incremental::Archive& archive) -> Result<std::optional<signing::Proof>> {
        if (!signs)
            return std::nullopt;
        return KIVO_TRY(signing::sign(*options.signing_key, *options.delegation, options.project,
                                      options.version, target, archive.digest, archive.size));
    };

    ordered_json manifest = ordered_json::object();
    if (options.private_)
        manifest["visibility"] = "private";
    manifest["native"] = nullptr;
    if (native)
        manifest["native"] = blob_json(*native, KIVO_TRY(proof_for("default", *native)));
    if (!packages.empty()) {
        ordered_json listed = ordered_json::object();
        for (const auto& [key, archive] : packages)
            listed[key] = blob_json(archive, KIVO_TRY(proof_for(key, archive)));
        manifest["native_targets"] = std::move(listed);
    }
    if (!metadata.empty())
        manifest["metadata"] = metadata;
    manifest["web"] = std::move(web);
    auto text = KIVO_TRY(dump_json(manifest));
    if (text.size() > limits::manifest_bytes) {
        static_assert(limits::manifest_bytes == 1 * limits::mebibyte, "the text names the limit");
        return std::unexpected(Error::input("Release manifest exceeds 1 MiB")
                                   .with_failure_kind(FailureKind::too_large));
    }
    return text;
}

}  // namespace kivo::publish
