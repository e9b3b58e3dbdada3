#include "kivo/digest.hpp"
#include "kivo/publish.hpp"

#include <chrono>
#include <thread>

namespace kivo::publish {

namespace {

constexpr int attempts = 3;
constexpr std::chrono::milliseconds first_wait{250};

// Sends one upload, trying again after failures that another attempt may cure.
Result<void> send(const UploadContext& context, http::Request request) {
    request.method = http::Method::Put;
    request.headers.emplace_back("Authorization", context.authorisation);
    request.body_cap = answer_limit;
    for (int attempt = 0;; ++attempt) {
        auto answer = context.agent.send(request);
        if (answer)
            return {};  // the answer's content is the registry's; nothing here needs it
        if (attempt + 1 == attempts || !http::retryable(answer.error()))
            return std::unexpected(std::move(answer.error()));
        std::this_thread::sleep_for(first_wait * (1 << attempt));
    }
}

}  // namespace

UploadContext::UploadContext(const http::Agent& shared, std::string upload_prefix,
                             std::string_view key, Progress report)
    : agent(shared), prefix(std::move(upload_prefix)), authorisation("Bearer " + std::string(key)),
      progress(std::move(report)) {}

std::string upload_prefix(std::string_view base_url, std::string_view project) {
    while (base_url.ends_with('/'))
        base_url.remove_suffix(1);
    return std::string(base_url) + "/v2/" + std::string(project);
}

Result<incremental::Uploaded> upload_blob(UploadContext& context,
                                          std::span<const std::uint8_t> bytes) {
    incremental::Uploaded blob{digest(bytes), bytes.size()};
    if (!context.uploaded_digests.insert(blob.digest).second)
        return blob;
    http::Request request;
    request.url = context.prefix + "/blob/" + blob.digest;
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    request.body.assign(bytes.begin(), bytes.end());
    KIVO_TRY(send(context, std::move(request)));
    context.uploaded += blob.size;
    if (context.progress)
        context.progress(context.uploaded);
    return blob;
}

Result<void> publish_release(const Publish& options, const http::Agent& agent,
                             std::string_view prefix, std::string_view key,
                             const Progress& progress) {
    UploadContext context(agent, std::string(prefix), key, progress);
    const auto manifest =
        KIVO_TRY(release_manifest(options, [&context](std::span<const std::uint8_t> bytes) {
            return upload_blob(context, bytes);
        }));
    http::Request request;
    request.url = context.prefix + "/release/" + options.version;
    if (options.no_promote)
        request.url += "?promote=0";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = manifest;
    return send(context, std::move(request));
}

}  // namespace kivo::publish
