/*
 * Publishes a release by sending its blobs with PUT requests and then, once all of them have been
 * accepted, its manifest. Both forms of `publish_release` ask the registry first, so a version
 * that is already taken fails before any upload. They then share one path: `send_plan` takes the
 * blobs from `send_planned`, and `upload_blob` sends those whose digest is new to the context. The
 * `UploadContext` carries the authorisation, the digests already met and the running byte count
 * from one upload to the next.
 */
#include "kivo/digest.hpp"
#include "kivo/publish.hpp"
#include "kivo/refusal.hpp"
#include "kivo/registry_paths.hpp"

#include "publish/attempts.hpp"
#include "publish/plan.hpp"

namespace kivo::publish {

namespace {

// Sends one upload with the publication's key.
Result<void> send(const UploadContext& context, http::Request request) {
    request.method = http::Method::Put;
    request.headers.emplace_back("Authorization", context.authorisation);
    request.body_cap = answer_limit;
    // The answer's content is the registry's; nothing here needs it.
    KIVO_TRY(send_with_attempts(context.agent, request));
    return {};
}

}  // namespace

UploadContext::UploadContext(const http::Agent& shared, std::string upload_prefix,
                             std::string_view key, UploadProgress report)
    : agent(shared), prefix(std::move(upload_prefix)), authorisation("Bearer " + std::string(key)),
      progress(std::move(report)) {}

Result<incremental::Uploaded> upload_blob(UploadContext& context,
                                          std::span<const std::uint8_t> bytes) {
    return upload_blob(context, bytes, digest(bytes));
}

// The digest is taken as given and not computed again, and it forms the blob's URL, so it must
// belong to exactly these bytes.
Result<incremental::Uploaded> upload_blob(UploadContext& context,
                                          std::span<const std::uint8_t> bytes, std::string digest) {
    incremental::Uploaded blob{std::move(digest), bytes.size()};
    // A digest already in the set ends the call with success and no request. Two equal blobs of 10
    // bytes thus cause one upload, and the count grows by 10, not 20.
    if (!context.uploaded_digests.insert(blob.digest).second)
        return blob;
    http::Request request;
    request.url = KIVO_TRY(registry::ProjectPaths::under(context.prefix).blob(blob.digest));
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    // Sent from the caller's bytes: a copy of a 64 MiB archive costs as much as hashing it.
    request.body_bytes = bytes;
    KIVO_TRY(send(context, std::move(request)));
    // Counted only after the request succeeded, so progress is a running total of bytes sent,
    // without duplicates or the manifest.
    context.uploaded += blob.size;
    if (context.progress)
        context.progress(context.uploaded);
    return blob;
}

namespace {

// The plan's blobs, then its manifest; the registry was asked before.
Result<void> send_plan(const Plan& plan, UploadContext& context) {
    const auto& options = plan.options();
    KIVO_TRY(send_planned(
        plan.state(),
        [&](std::span<const std::uint8_t> bytes, const Plan::Blob& blob) -> Result<void> {
            // The plan's own digest is passed on, which spares hashing the bytes again. An error
            // returned here ends the sending, and the manifest is then not sent.
            if (auto sent = upload_blob(context, bytes, blob.digest); !sent)
                return std::unexpected((refusal::explain(
                    std::move(sent.error()),
                    {refusal::Request::upload, options.project, options.version, bytes.size()})));
            return {};
        }));
    const auto& manifest = plan.manifest();
    http::Request request;
    // The second argument is true unless `no_promote` is set.
    request.url = KIVO_TRY(registry::ProjectPaths::under(context.prefix)
                               .manifest(options.version, !options.no_promote));
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = manifest;
    if (auto stored = send(context, std::move(request)); !stored)
        return std::unexpected(
            refusal::explain(std::move(stored.error()), {refusal::Request::release, options.project,
                                                         options.version, manifest.size()}));
    return {};
}

}  // namespace

Result<void> publish_release(const Plan& plan, const http::Agent& agent, std::string_view prefix,
                             std::string_view key, const UploadProgress& progress) {
    KIVO_TRY(check_with_registry(plan.options(), agent, prefix, key));
    UploadContext context(agent, std::string(prefix), key, progress);
    return send_plan(plan, context);
}

Result<void> publish_release(const Publish& options, const http::Agent& agent,
                             std::string_view prefix, std::string_view key,
                             const UploadProgress& progress) {
    // The options are checked before any request, and the registry is asked before `plan_release`
    // runs, so a refusal costs no planning work.
    KIVO_TRY(check_options(options));
    KIVO_TRY(check_with_registry(options, agent, prefix, key));
    auto plan = plan_release(options);
    if (!plan)
        return std::unexpected(std::move(plan.error().error));
    UploadContext context(agent, std::string(prefix), key, progress);
    return send_plan(*plan, context);
}

}  // namespace kivo::publish
