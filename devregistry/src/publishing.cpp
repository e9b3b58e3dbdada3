// Publishing: blob uploads and release manifests.
#include "handler.hpp"

#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/json.hpp"
#include "manifest.hpp"

namespace kivo::devregistry {

namespace {

using nlohmann::json;

}  // namespace

// Refuses before it writes: authorisation, the form of the digest, then the digest of the body
// itself. The bytes are stored before own_blob records them, so a failed write leaves no ownership
// record behind. That record is what check_manifest later looks up.
Answer<Response> Handler::put_blob(const Call& call) {
    const auto& digest_text = call.argument;
    const auto name_space = name_space_of(call.project);
    KIVO_TRY(authorise(name_space));
    if (!hex_ok(digest_text, 64, HexCase::lower))
        return refuse(400, "Expected a SHA-256 digest in lowercase hex");
    if (digest(request_.body) != digest_text)
        return refuse(400, "Blob digest mismatch");
    KIVO_TRY(store_.write_blob(digest_text, request_.body));
    KIVO_TRY(store_.own_blob(name_space, digest_text, request_.body.size()));
    return json_response(200, json{{"digest", digest_text}, {"size", request_.body.size()}});
}

Answer<Response> Handler::put_release(const Call& call) {
    const auto& project = call.project;
    const auto name_space = name_space_of(project);
    KIVO_TRY(authorise(name_space));
    KIVO_TRY(allow_query(call.target, {"promote"}));
    const auto version = KIVO_TRY(exact_version(call.argument));
    const auto promote_text = query_value(call.target, "promote").value_or("1");
    if (promote_text != "0" && promote_text != "1")
        return refuse(400, "promote must be 0 or 1");
    const auto parsed = KIVO_TRY(decode_manifest(request_.body));
    std::optional<std::string> root;
    // Reads the earlier releases, private ones included. check_manifest holds each new proof to
    // the root already known, so whichever proof comes last will do.
    for (const auto& release : KIVO_TRY(store_.releases(project))) {
        for (const auto& proof : proofs_of(KIVO_TRY(parse_json(release.manifest))))
            root = proof["delegation"]["root"].get<std::string>();
    }
    const auto checked =
        KIVO_TRY(check_manifest(store_, name_space, project, version, parsed, std::move(root)));
    // nlohmann::json keeps object keys sorted, so two bodies that differ only in spacing or key
    // order give the same text. The comparison below depends on that to recognise a retry.
    const auto canonical = checked.manifest.dump();
    const bool promote = promote_text == "1" && !checked.is_private;

    // An existing release is looked at before the rollout, so a retry succeeds with 200 even while
    // a rollout runs, and does not set the stable channel again. The tests and both writes share
    // one transaction so that they act on the same state.
    const bool created = KIVO_TRY(store_.transaction([&]() -> Answer<bool> {
        if (const auto existing = KIVO_TRY(store_.release(project, version))) {
            // Versions are immutable; sending the same manifest again (a retry) is fine.
            if (existing->manifest != canonical)
                return refuse(409, "Release " + project + "@" + version + " already exists");
            return false;
        }
        if (promote && KIVO_TRY(store_.rollout(project)))
            return refuse(409, "A rollout is running; promote or cancel it first");
        KIVO_TRY(store_.insert_release(project, version, canonical, checked.is_private));
        if (promote)
            KIVO_TRY(store_.set_stable(project, version));
        return true;
    }));
    const auto release = KIVO_TRY(readable_release(project, version));
    return json_response(created ? 201 : 200,
                         release_document(release, KIVO_TRY(parse_json(release.manifest))));
}

}  // namespace kivo::devregistry
