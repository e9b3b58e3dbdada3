/*
 * Turns a request body into a JSON manifest, checks it against the blobs the publisher uploaded,
 * and rebuilds it field by field in the form that is stored. decode_manifest comes first and
 * check_manifest second; the latter hands each package, the metadata and the web build to a
 * helper, and the first refusal ends the whole check. One Signing context travels by reference
 * through the package checks, so a root accepted for one package binds the packages after it. The
 * functions at the end read a manifest that has already passed and rely on its shape without
 * checking it again.
 */
#include "manifest.hpp"

#include "kivo/checks.hpp"
#include "kivo/digest.hpp"
#include "kivo/json.hpp"
#include "kivo/protocol_limits.hpp"
#include "kivo/publish.hpp"
#include "kivo/signing.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace kivo::devregistry {

namespace {

using nlohmann::json;

// What a proof in the manifest must sign, and the project's root once one is known.
struct Signing {
    // These two are references to the strings given to check_manifest, so a Signing must not
    // outlive that call.
    const std::string& project;
    const std::string& version;
    // Empty while no root is known. check_manifest fills it from earlier releases, and check_proof
    // sets it after a proof has passed every test.
    std::optional<std::string> root;
};

// Refusals built here carry status 400, for input that is wrong in itself. A conflict with the
// project's signing root is built by hand with 409 instead.
std::unexpected<Refusal> bad(std::string message) {
    return std::unexpected(Refusal(400, std::move(message)));
}

// A hex string of the given length. Keys and signatures are decoded to bytes, so either
// letter case names the same value; digests are compared as text, so lowercase only.
bool hex_text(const json& value, std::size_t length, HexCase letters) {
    return value.is_string() && hex_ok(value.get_ref<const std::string&>(), length, letters);
}

// Refuses unknown keys but says nothing about absent ones: an empty object passes. Callers that
// need a key must test for it as well.
bool only_keys(const json& object, std::initializer_list<std::string_view> allowed) {
    return std::ranges::all_of(object.items(), [&](const auto& item) {
        return std::ranges::find(allowed, item.key()) != allowed.end();
    });
}

// An HTTPS URL that can go into a Location header and a page as it is: printable ASCII
// only (no control characters, NUL or raw non-ASCII, which would be cut or sent raw), no
// spaces and no credentials.
bool clean_https_url(std::string_view url) {
    // The prefix is matched in lowercase only. The cast matters because plain char may be signed:
    // byte 0xC3 would otherwise be negative, while as unsigned it is 195 and fails the upper
    // bound. An "@" is refused anywhere in the URL, in the path too.
    return url.starts_with("https://") && std::ranges::all_of(url, [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte > 0x20 && byte < 0x7f && byte != '@';
           });
}

// Works from cheap to costly: the JSON shape, then decoding, the delegation, the root, and last
// the signature over this package. The context changes only when all of them pass, so a refused
// proof leaves no root behind.
Answer<void> check_proof(const json& proof, Signing& context, const std::string& target,
                         const std::string& digest_text, std::uint64_t size) {
    // The object test must come first, since value() throws on other types. A missing signature
    // becomes null, which hex_text refuses just like a wrong type. The 128 hex digits stand for 64
    // bytes.
    if (!proof.is_object() || !only_keys(proof, {"delegation", "signature"}) ||
        !hex_text(proof.value("signature", json()), 128, HexCase::either))
        return bad("Malformed signature proof");
    const auto& delegation = proof.value("delegation", json());
    // The contains test guards the const operator[] after it, which must not be used with an
    // absent key. The generation has to fit 32 bits and not be zero: 1 and 4294967295 pass, 0 and
    // 4294967296 do not. Handler::signing later relies on it being at least 1.
    if (!delegation.is_object() ||
        !only_keys(delegation, {"root", "key", "generation", "certificate"}) ||
        !hex_text(delegation.value("root", json()), 64, HexCase::either) ||
        !hex_text(delegation.value("key", json()), 64, HexCase::either) ||
        !hex_text(delegation.value("certificate", json()), 128, HexCase::either) ||
        !delegation.contains("generation") || !delegation["generation"].is_number_unsigned() ||
        delegation["generation"].get<std::uint64_t>() == 0 ||
        delegation["generation"].get<std::uint64_t>() > 0xffffffffull)
        return bad("Malformed signing delegation");
    const auto decoded = signing::decode_proof(proof);
    if (!decoded)
        return bad("Malformed signature proof");
    const auto& root = decoded->delegation.root;
    // The delegation is tested before its root is compared, so one that does not hold for this
    // project gives 400 and not the 409 of a changed root.
    if (!decoded->delegation.valid(context.project))
        return bad("Invalid project signing delegation");
    // Launchers pin a project's root on first use: a second root would lock them out.
    if (context.root && *context.root != root)
        return std::unexpected(Refusal(409, "Project signing root changed"));
    if (!decoded->valid(root, context.project, context.version, target, digest_text, size))
        return bad("The signature proof does not match this package");
    // From here on the root is fixed for the rest of the manifest. Even in a project's first
    // signed release, a second package signed under another root gets the 409 above.
    context.root = root;
    return {};
}

// A blob named by the manifest: uploaded by this publisher, with the size the manifest says.
Answer<std::uint64_t> check_blob_reference(Store& store, const std::string& name_space,
                                           const json& digest_value, const json& size_value) {
    // is_number_unsigned refuses negative numbers and fractions such as 1.0, so the conversion to
    // 64 bits below cannot change the value.
    if (!hex_text(digest_value, 64, HexCase::lower) || !size_value.is_number_unsigned())
        return bad("Malformed blob record");
    const auto& digest_text = digest_value.get_ref<const std::string&>();
    const auto size = size_value.get<std::uint64_t>();
    // The lookup is made within the publisher's name space, so a blob that only another publisher
    // uploaded counts as not uploaded.
    const auto owned = KIVO_TRY(store.owned_blob(name_space, digest_text));
    if (!owned)
        return bad("Blob " + digest_text + " was not uploaded");
    if (*owned != size)
        return bad("Blob " + digest_text + " has another size");
    return size;
}

// The parts must add up, byte for byte, to the archive they describe.
Answer<void> check_parts(Store& store, const std::string& name_space, const json& parts,
                         const std::string& archive_digest, std::uint64_t archive_size) {
    // An empty list passes this test and adds up to zero bytes, so the comparison at the end
    // refuses it for any archive that is not empty.
    if (!parts.is_array())
        return bad("Malformed incremental parts");
    Sha256 hash;
    std::uint64_t total = 0;
    for (const auto& part : parts) {
        if (!part.is_object())
            return bad("Malformed incremental part");
        if (part.contains("inline")) {
            const auto& bytes = part["inline"];
            // An inline part is an object with this one key, holding its bytes as numbers from 0
            // to 255: [80, 75] appends two bytes. A digest or size beside it makes the part
            // malformed.
            if (part.size() != 1 || !bytes.is_array())
                return bad("Malformed incremental part");
            std::string piece;
            for (const auto& byte : bytes) {
                if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255)
                    return bad("Malformed incremental part");
                piece.push_back(static_cast<char>(byte.get<std::uint64_t>()));
            }
            total += piece.size();
            if (total > archive_size)
                return bad("Incremental parts exceed the archive size");
            hash.update(piece);
            continue;
        }
        if (part.size() != 2 || !part.contains("digest") || !part.contains("size"))
            return bad("Malformed incremental part");
        const auto size =
            KIVO_TRY(check_blob_reference(store, name_space, part["digest"], part["size"]));
        // The running total is compared before the blob is read, so a list that has grown past the
        // archive is refused without loading the bytes that exceed it.
        total += size;
        if (total > archive_size)
            return bad("Incremental parts exceed the archive size");
        // read_blob takes a digest and no name space, so the ownership test in
        // check_blob_reference has to come before it.
        hash.update(KIVO_TRY(store.read_blob(part["digest"].get<std::string>())));
    }
    // The total alone cannot show the order: parts of 3 and 5 bytes make 8 either way round, but
    // only the right order gives the archive's digest.
    if (total != archive_size || hash.finish() != archive_digest)
        return bad("Incremental parts do not assemble into the archive");
    return {};
}

// Serves both the platform-free package, with target "default", and those of native_targets, with
// their platform key. The target goes into the proof check as part of what was signed. The blob is
// returned as sent, since its keys have been limited to the four known ones.
Answer<json> check_package(Store& store, const std::string& name_space, const json& blob,
                           Signing& context, const std::string& target) {
    if (!blob.is_object() || !only_keys(blob, {"proof", "parts", "digest", "size"}) ||
        !blob.contains("digest") || !blob.contains("size"))
        return bad("Malformed blob record");
    const auto size =
        KIVO_TRY(check_blob_reference(store, name_space, blob["digest"], blob["size"]));
    // A package of exactly the limit passes. Testing it here also bounds the work of check_parts,
    // which hashes no more than this size.
    if (size > limits::package_bytes)
        return bad("Native packages must be at most " + limits::in_mib(limits::package_bytes));
    // The digest converts from JSON to a string in this call, which would throw for another type;
    // check_blob_reference above has made sure that it is one.
    if (blob.contains("proof"))
        KIVO_TRY(check_proof(blob["proof"], context, target, blob["digest"], size));
    if (blob.contains("parts"))
        KIVO_TRY(check_parts(store, name_space, blob["parts"], blob["digest"], size));
    return blob;
}

Answer<json> check_metadata(const json& metadata) {
    if (!metadata.is_object())
        return bad("metadata must be an object");
    for (const auto& [key, value] : metadata.items()) {
        // A limit of zero characters marks a name that is no metadata field.
        if (limits::metadata_characters(key) == 0)
            return bad("Unknown metadata field");
        if (!value.is_string())
            return bad("metadata " + key + " must be a string");
        const auto& text = value.get_ref<const std::string&>();
        // The rule publishing applies: what the store shows must say what it holds.
        if (auto problem = publish::metadata_problem(key, text))
            return bad(std::move(*problem));
        if (key == "cover" && !clean_https_url(text))
            return bad("Cover requires an HTTPS URL without credentials");
    }
    return metadata;
}

Answer<json> check_web(Store& store, const std::string& name_space, const json& web) {
    if (web.is_null())
        return web;
    // Exactly one key is allowed, so an empty object is refused, and so is one that gives both
    // files and url.
    if (!web.is_object() || web.size() != 1)
        return bad("web must be null, {\"files\": …} or {\"url\": …}");
    if (web.contains("url")) {
        const auto& url = web["url"];
        if (!url.is_string() || url.get_ref<const std::string&>().size() > limits::web_url_bytes ||
            !clean_https_url(url.get_ref<const std::string&>()))
            return bad("Web build URL requires HTTPS without credentials");
        return web;
    }
    // If the single key is neither url nor files, this yields null and the next test refuses it.
    const auto& files = web.value("files", json());
    if (!files.is_object())
        return bad("web must be null, {\"files\": …} or {\"url\": …}");
    if (!files.contains("index.html"))
        return bad("Web builds require a root index.html");
    std::uint64_t total = 0;
    std::size_t count = 0;
    for (const auto& [path, blob] : files.items()) {
        if (!web_path_ok(path))
            return bad("Invalid web asset path: " + publish::printable_path(path));
        // The count is raised before the comparison, so exactly web_file_count files pass and the
        // message reports the first number above it.
        if (++count > limits::web_file_count)
            return bad(publish::web_limit_message(publish::WebLimit::file_count, path, count));
        if (!blob.is_object() || !only_keys(blob, {"digest", "size"}) || blob.size() != 2)
            return bad("Malformed blob record");
        // Two paths that name the same digest both add their size: the limit is on the build as
        // served, not on the distinct blobs behind it.
        total += KIVO_TRY(check_blob_reference(store, name_space, blob["digest"], blob["size"]));
        if (total > limits::web_build_bytes)
            return bad(publish::web_limit_message(publish::WebLimit::build_size, path, total));
    }
    return web;
}

// The native packages of a checked manifest.
std::vector<const json*> packages_of(const json& manifest) {
    // The pointers lead into the manifest passed in, so they are valid only while it lives and is
    // not changed.
    std::vector<const json*> packages;
    if (manifest.contains("native") && manifest["native"].is_object())
        packages.push_back(&manifest["native"]);
    if (manifest.contains("native_targets"))
        for (const auto& [key, blob] : manifest["native_targets"].items())
            packages.push_back(&blob);
    return packages;
}

// Copies and dumps of JSON recurse; a manifest is never deeper than a few levels.
constexpr std::size_t manifest_depth = 16;

}  // namespace

Answer<json> decode_manifest(std::string_view body) {
    // The depth is measured on the raw text, before parse_json builds a tree that later copies and
    // dumps would have to descend.
    if (json_too_deep(body, manifest_depth))
        return bad("Release manifest is nested too deeply");
    auto parsed = parse_json(body);
    if (!parsed)
        return bad("Release manifest is not JSON: " + parsed.error().display());
    return std::move(*parsed);
}

bool web_path_ok(std::string_view path) {
    if (path.empty() || path.size() > limits::web_path_bytes || !utf8_ok(path) ||
        path.find('\\') != std::string_view::npos)
        return false;
    // utf8_ok has passed, so a byte after 0xC2 is at least 0x80 and only the upper bound needs a
    // test: C2 85 is refused, C2 A0 is accepted.
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto byte = static_cast<unsigned char>(path[i]);
        if (byte < 0x20 || byte == 0x7f)
            return false;
        // U+0080 to U+009F, the second set of control characters.
        if (byte == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F)
            return false;
    }
    std::string_view rest = path;
    // Takes one component per turn: "a/b.js" gives "a", then "b.js", and ends. A leading, trailing
    // or doubled slash leaves an empty component and is refused, and the test for a first dot
    // covers "..".
    while (true) {
        const auto slash = rest.find('/');
        const auto component = rest.substr(0, slash);
        if (component.empty() || component.front() == '.')
            return false;
        if (slash == std::string_view::npos)
            return true;
        rest.remove_prefix(slash + 1);
    }
}

Answer<CheckedManifest> check_manifest(Store& store, const std::string& name_space,
                                       const std::string& project, const std::string& version,
                                       const json& input, std::optional<std::string> project_root) {
    Signing context{project, version, std::move(project_root)};
    if (!input.is_object())
        return bad("Release manifest must be a JSON object");
    if (!only_keys(input, {"visibility", "native", "native_targets", "metadata", "web"}))
        return bad("Unknown release manifest field");
    CheckedManifest checked;
    auto& out = checked.manifest;
    if (input.contains("visibility")) {
        if (input["visibility"] != "private")
            return bad("visibility must be \"private\" when given");
        checked.is_private = true;
        out["visibility"] = "private";
    }
    static const json null_value;
    const auto& native = input.contains("native") ? input["native"] : null_value;
    // The key is written even when there is no such package, as null. Readers such as
    // Handler::descriptor index it in a const manifest without asking whether it exists. The web
    // key below follows the same rule.
    out["native"] = native.is_null()
                        ? json()
                        : KIVO_TRY(check_package(store, name_space, native, context, "default"));
    if (input.contains("native_targets")) {
        const auto& targets = input["native_targets"];
        if (!targets.is_object())
            return bad("native_targets must be an object");
        for (const auto& [key, blob] : targets.items()) {
            if (!limits::platform_key_ok(key))
                return bad(limits::unsupported_platform(key));
            // This call may set the root after the platform-free package was already accepted
            // without a proof. The search for missing proofs therefore waits until all packages
            // are in out. An empty native_targets never reaches this line and leaves no key
            // behind.
            out["native_targets"][key] =
                KIVO_TRY(check_package(store, name_space, blob, context, key));
        }
    }
    // Once a project signs, launchers pin its root and refuse unsigned packages of later
    // releases: a release they cannot install must not be stored.
    if (context.root)
        for (const auto& proof_holder : packages_of(out))
            if (!proof_holder->contains("proof"))
                return std::unexpected(
                    Refusal(409, "Releases of " + project +
                                     " are signed: every native package needs a proof by a "
                                     "release key of the project's root"));
    if (input.contains("metadata"))
        out["metadata"] = KIVO_TRY(check_metadata(input["metadata"]));
    out["web"] =
        KIVO_TRY(check_web(store, name_space, input.contains("web") ? input["web"] : null_value));
    // Runs last because it needs both results: a manifest with metadata alone, or with a null
    // native and an empty native_targets, ends here.
    if (!has_native(out) && out["web"].is_null())
        return bad("Supply a native file, a platform package, a web folder or a web URL");
    return checked;
}

bool has_native(const json& manifest) {
    return (manifest.contains("native") && !manifest["native"].is_null()) ||
           (manifest.contains("native_targets") && !manifest["native_targets"].empty());
}

// Returns copies, so the proofs may outlive the manifest. The platform-free proof comes first,
// then those of the platforms.
std::vector<json> proofs_of(const json& manifest) {
    std::vector<json> proofs;
    if (manifest.contains("native") && manifest["native"].is_object() &&
        manifest["native"].contains("proof"))
        proofs.push_back(manifest["native"]["proof"]);
    if (manifest.contains("native_targets")) {
        for (const auto& [key, blob] : manifest["native_targets"].items()) {
            if (blob.contains("proof"))
                proofs.push_back(blob["proof"]);
        }
    }
    return proofs;
}

// Here native is only true or false, while native_targets is passed on with its full records.
// Visibility comes from the release row and not from the manifest.
json release_document(const StoredRelease& release, const json& manifest) {
    json document{
        {"project", release.project},     {"version", release.version},
        {"published", release.published}, {"metadata", manifest.value("metadata", json::object())},
        {"native", has_native(manifest)}, {"web", manifest.value("web", json())}};
    if (manifest.contains("native_targets") && !manifest["native_targets"].empty())
        document["native_targets"] = manifest["native_targets"];
    if (release.is_private)
        document["visibility"] = "private";
    return document;
}

}  // namespace kivo::devregistry
