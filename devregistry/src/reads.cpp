// Reads: the catalogue, release documents and histories, legacy descriptors, signing
// policies, and the native downloads with their receipts.
#include "handler.hpp"

#include "kivo/checks.hpp"
#include "kivo/json.hpp"
#include "kivo/protocol_limits.hpp"
#include "manifest.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>

namespace kivo::devregistry {

namespace {

using nlohmann::json;

// Signed, because catalogue parses the limit into a signed 64-bit number and compares the two.
constexpr auto catalogue_page_max = static_cast<std::int64_t>(limits::catalogue_page);

// Versions order by their three numbers; equal numbers (01.0.0 and 1.0.0) by publication.
using VersionKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t>;

// The parts compare as numbers, so 1.10.0 ranks above 1.9.0, which a comparison of the text would
// turn round.
VersionKey version_key(const StoredRelease& release) {
    const auto parts = version_numbers(release.version);
    return {parts[0], parts[1], parts[2], release.seq};
}

}  // namespace

// The common gate of read_release, descriptor, signing and artifact. A private version and one
// that does not exist get the same status and the same text, so the answer does not tell them
// apart.
Answer<StoredRelease> Handler::readable_release(const std::string& project,
                                                const std::string& version) {
    auto release = KIVO_TRY(store_.release(project, version));
    // A private release is visible only to its publisher; to everyone else it does not exist.
    if (!release || (release->is_private && !authorised(name_space_of(project))))
        return refuse(404, "Unknown release " + project + "@" + version);
    return std::move(*release);
}

// The first element is the highest public version, not the one published last: a 1.2.9 published
// after 2.0.0 stays below it. The list may be empty, and callers must test that before they use
// front().
Answer<std::vector<StoredRelease>> Handler::public_releases(const std::string& project) {
    auto all = KIVO_TRY(store_.releases(project));
    std::erase_if(all, [](const StoredRelease& release) { return release.is_private; });
    std::ranges::sort(all, [](const auto& a, const auto& b) {
        return version_key(a) > version_key(b);  // newest first
    });
    return all;
}

Answer<json> Handler::history(const std::string& project) {
    const auto releases = KIVO_TRY(public_releases(project));
    // A project whose releases are all private ends here too, with the same answer as an unknown
    // one.
    if (releases.empty())
        return refuse(404, "Unknown project " + project);
    json list = json::array();
    for (const auto& release : releases) {
        // The manifest is const, so indexing "web" below needs the key to exist; check_manifest
        // writes it for every release, as null when there is no web build.
        const auto manifest = KIVO_TRY(parse_json(release.manifest));
        list.push_back(json{{"version", release.version},
                            {"published", release.published},
                            {"native", has_native(manifest)},
                            {"web", !manifest["web"].is_null()}});
    }
    const auto stable = KIVO_TRY(store_.stable(project));
    // Not const, so that its rollout member can be moved into the answer below.
    auto rollout = KIVO_TRY(rollout_document(project));
    return json{
        {"project", project},
        {"releases", std::move(list)},
        {"channels",
         {{"stable", stable ? json(*stable) : json(nullptr)}, {"beta", releases.front().version}}},
        {"rollout", std::move(rollout["rollout"])}};
}

Answer<Response> Handler::releases(const Call& call) {
    return json_response(200, KIVO_TRY(history(call.project)));
}

Answer<Response> Handler::catalogue(const Call& call) {
    const auto& target = call.target;
    KIVO_TRY(allow_query(target, {"limit", "after"}));
    std::int64_t limit = catalogue_page_max;
    if (const auto text = query_value(target, "limit")) {
        // The end pointer must reach the end of the text, so "10x" is refused although 10 was
        // parsed. A number too large for 64 bits sets the error. Without the parameter the limit
        // stays at the page maximum.
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), limit);
        if (error != std::errc() || end != text->data() + text->size() || limit < 1 ||
            limit > catalogue_page_max)
            return refuse(400, "limit must be a whole number from 1 to " +
                                   std::to_string(catalogue_page_max));
    }
    const auto after = query_value(target, "after").value_or("");
    if (!after.empty() && !project_ok(after))
        return refuse(400, "after must be a project reference");
    // One more than asked tells whether another page follows.
    const auto projects = KIVO_TRY(store_.stable_projects(after, limit + 1));
    json games = json::array();
    for (std::size_t i = 0; i < projects.size() && static_cast<std::int64_t>(i) < limit; ++i) {
        const auto version = KIVO_TRY(store_.stable(projects[i]));
        const auto release = KIVO_TRY(store_.release(projects[i], version.value_or("")));
        // A project whose release is not found is left out, so a page can hold fewer entries than
        // the limit. The cursor below is taken from the project list and not from the entries, so
        // paging goes on past the gap.
        if (!release)
            continue;
        const auto manifest = KIVO_TRY(parse_json(release->manifest));
        json entry{{"project", release->project},
                   {"version", release->version},
                   {"metadata", manifest.value("metadata", json::object())},
                   {"native", has_native(manifest)},
                   {"web", !manifest["web"].is_null()}};
        // The platforms of the native builds, so that a launcher can mark what it cannot run
        // without reading every release.
        if (const auto targets = manifest.find("native_targets");
            targets != manifest.end() && targets->is_object()) {
            json keys = json::array();
            for (const auto& [key, blob] : targets->items())
                keys.push_back(key);
            entry["native_targets"] = std::move(keys);
        }
        games.push_back(std::move(entry));
    }
    json next = nullptr;
    // With a limit of 2 and three projects returned, the page covers the first two and next names
    // the second, from which the following request continues. With two or fewer returned, next
    // stays null.
    if (static_cast<std::int64_t>(projects.size()) > limit)
        next = projects[static_cast<std::size_t>(limit) - 1];
    return json_response(200, json{{"games", std::move(games)}, {"next", std::move(next)}});
}

// The selector is turned into one exact version first: stable, the rollout candidate, beta or a
// version as written. All of them then pass through readable_release, so the rule for private
// releases holds however the version was chosen.
Answer<Response> Handler::read_release(const Call& call) {
    const auto& project = call.project;
    const auto& selector = call.argument;
    std::string version;
    if (selector == "stable") {
        const auto stable = KIVO_TRY(store_.stable(project));
        if (!stable)
            return refuse(404, "No stable release of " + project);
        version = *stable;
        // The candidate is offered only to a client that sends its installation ID. Without the
        // header the answer is the stable version, even while a rollout runs; a malformed ID is
        // refused and does not fall back to stable.
        if (const auto rollout = KIVO_TRY(store_.rollout(project))) {
            const auto installation = request_.header("x-kivo-installation");
            if (installation) {
                // Launchers write the id in lowercase but accept uppercase when reading it.
                if (!hex_ok(*installation, 32, HexCase::either))
                    return refuse(400, "Invalid installation ID");
                if (in_rollout_share(project, rollout->candidate, *installation,
                                     rollout->basis_points))
                    version = rollout->candidate;
            }
        }
    } else if (selector == "beta") {
        const auto releases = KIVO_TRY(public_releases(project));
        if (releases.empty())
            return refuse(404, "Unknown project " + project);
        version = releases.front().version;
    } else if (version_ok(selector)) {
        version = selector;
    } else {
        return refuse(400, "Expected a release version");
    }
    const auto release = KIVO_TRY(readable_release(project, version));
    const auto manifest = KIVO_TRY(parse_json(release.manifest));
    return json_response(200, release_document(release, manifest));
}

Answer<Response> Handler::descriptor(const Call& call) {
    const auto& project = call.project;
    const auto version = KIVO_TRY(exact_version(call.argument));
    const auto release = KIVO_TRY(readable_release(project, version));
    const auto manifest = KIVO_TRY(parse_json(release.manifest));
    // A release that has only platform packages gets this 404 as well: the descriptor has no field
    // for a platform.
    if (manifest["native"].is_null())
        return refuse(404, "No platform-free native package in " + project + "@" + version);
    const auto& blob = manifest["native"];
    // ordered_json keeps the order of insertion, where plain json would sort the keys. The
    // assignments below thus set the order of the fields in the body, and moving one changes the
    // bytes sent.
    nlohmann::ordered_json descriptor;
    if (blob.contains("proof"))
        descriptor["proof"] = blob["proof"];
    if (blob.contains("parts"))
        descriptor["parts"] = blob["parts"];
    descriptor["schema"] = 1;
    descriptor["project"] = project;
    descriptor["version"] = version;
    descriptor["digest"] = blob["digest"];
    descriptor["size"] = blob["size"];
    Response response;
    response.body = descriptor.dump();
    return response;
}

Answer<Response> Handler::signing(const Call& call) {
    const auto& project = call.project;
    const auto version = KIVO_TRY(exact_version(query_value(call.target, "version").value_or("")));
    // The policy holds only public key material, but its answer would tell a private version
    // from an unknown one: without the publisher's key both are unknown.
    const auto requested = KIVO_TRY(readable_release(project, version));
    // The newest delegation any release carries: the highest generation, then the latest.
    json delegation = nullptr;
    // Stored generations start at 1, so the first proof always replaces the null. Because the
    // comparison accepts equal values, generations 1, 2, 2, 1 in turn leave the delegation of the
    // third.
    std::uint64_t generation = 0;
    // The seq of the first signed release met in the loop, which counts on the store listing
    // releases by rising seq. If it is 7, a request for seq 5 is answered with legacy true, and
    // for seq 7 or 9 with false. While nothing is signed, every release is legacy.
    std::optional<std::int64_t> first_signed;
    // Goes through the unfiltered list, so private releases count for the newest delegation and
    // for the start of signing.
    for (const auto& release : KIVO_TRY(store_.releases(project))) {
        const auto manifest = KIVO_TRY(parse_json(release.manifest));
        for (const auto& proof : proofs_of(manifest)) {
            const auto& candidate = proof["delegation"];
            // Read without a test of presence or type, since check_proof lets no proof into a
            // release without an unsigned generation.
            const auto candidate_generation = candidate["generation"].get<std::uint64_t>();
            if (candidate_generation >= generation) {
                generation = candidate_generation;
                delegation = candidate;
            }
            if (!first_signed)
                first_signed = release.seq;
        }
    }
    // Releases from before the project began to sign stay installable without a proof;
    // an unsigned release after that is refused by launchers.
    const bool legacy = !first_signed || requested.seq < *first_signed;
    return json_response(200, json{{"delegation", std::move(delegation)}, {"legacy", legacy}});
}

// Has three outcomes: no header is a success without a value, a malformed one is a 400, and a good
// one returns its text. Whether the header is required is left to the caller: artifact does
// without it, receipt does not.
Answer<std::optional<std::string>> Handler::transfer_id() {
    const auto header = request_.header("x-kivo-transfer");
    if (!header)
        return std::nullopt;
    if (!hex_ok(*header, 32, HexCase::lower))
        return refuse(400, "Invalid transfer ID");
    return std::string(*header);
}

Answer<Response> Handler::artifact(const Call& call) {
    const auto& project = call.project;
    const auto version = KIVO_TRY(exact_version(call.argument));
    const auto transfer = KIVO_TRY(transfer_id());
    const auto release = KIVO_TRY(readable_release(project, version));
    const auto manifest = KIVO_TRY(parse_json(release.manifest));
    const auto platform = query_value(call.target, "target");
    json blob;
    if (platform) {
        const auto& targets = manifest.value("native_targets", json::object());
        if (!targets.contains(*platform))
            return refuse(404, "No native package for that target in " + project + "@" + version);
        // Copied, because targets is itself a copy that ends with this block, while blob is used
        // until the end of the method.
        blob = targets[*platform];
    } else {
        if (manifest["native"].is_null())
            return refuse(404, "No platform-free native package in " + project + "@" + version);
        blob = manifest["native"];
    }
    std::string digest_wanted = blob["digest"];
    if (const auto part = query_value(call.target, "part")) {
        // Only a digest listed in this package's own parts is accepted. read_blob knows nothing of
        // releases, so without this test the parameter could fetch any stored blob by its digest.
        // Inline parts have no digest and cannot be asked for.
        const auto parts = blob.value("parts", json::array());
        const bool listed = std::ranges::any_of(parts, [&](const json& piece) {
            return piece.contains("digest") && piece["digest"] == *part;
        });
        if (!listed)
            return refuse(404, "No such part of this artifact");
        digest_wanted = *part;
    }
    auto bytes = KIVO_TRY(store_.read_blob(digest_wanted));
    // Counting comes after the read, so a failed read is not counted, and before the bytes are
    // moved into the response, while their size is still known. Other methods get the same
    // response without being counted.
    if (request_.method == "GET")
        KIVO_TRY(store_.count_transfer(transfer.value_or(""), project, version,
                                       platform.value_or("default"), utc_day(std::time(nullptr)),
                                       bytes.size()));
    Response response;
    response.content_type = "application/octet-stream";
    response.body = std::move(bytes);
    return response;
}

Answer<Response> Handler::receipt(const Call& call) {
    const auto transfer = KIVO_TRY(transfer_id());
    if (!transfer)
        return refuse(400, "X-Kivo-Transfer is required");
    // The transfer is looked up together with the project, so an ID recorded for another project
    // is not confirmed here.
    if (!KIVO_TRY(store_.verify_transfer(*transfer, call.project)))
        return refuse(404, "Unknown transfer");
    return json_response(200, json{{"verified", true}});
}

}  // namespace kivo::devregistry
