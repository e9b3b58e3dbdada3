// The decoders of registry JSON: the signing policy, delegations and proofs, and native
// `Release`, `Blob` and "native_targets" records. Any text is fed to the policy decoder and,
// when it parses, the document and each of its members to every record decoder. No input may
// crash them; every failure is a `Json` error with a message; and a decoded delegation or
// proof reads back the same after encoding.

#include "kivo/checks.hpp"
#include "kivo/json.hpp"
#include "kivo/native.hpp"
#include "kivo/signing.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using nlohmann::json;
namespace signing = kivo::signing;

template <typename T>
void expect_decoded_or_json_error(const kivo::Result<T>& result) {
    if (!result &&
        (!result.error().template is<kivo::Error::Json>() || result.error().display().empty()))
        std::abort();
}

bool same(const signing::Delegation& a, const signing::Delegation& b) {
    return a.root == b.root && a.key == b.key && a.generation == b.generation &&
           a.certificate == b.certificate;
}

// The encoded form of `record`, as text, parsed and decoded again.
template <typename Record, typename Decode>
Record round_trip(const Record& record, Decode decode) {
    const auto text = kivo::dump_json(signing::encode(record));
    if (!text)
        std::abort();  // decoded strings are valid UTF-8, so they must write
    const auto parsed = kivo::parse_json(*text);
    if (!parsed)
        std::abort();
    auto again = decode(*parsed);
    if (!again)
        std::abort();
    return *again;
}

void decode_all(const json& value) {
    const auto delegation = signing::decode_delegation(value);
    expect_decoded_or_json_error(delegation);
    if (delegation) {
        if (!same(round_trip(*delegation, signing::decode_delegation), *delegation))
            std::abort();
        (void)delegation->valid("fuzz/project");
    }

    const auto proof = signing::decode_proof(value);
    expect_decoded_or_json_error(proof);
    if (proof) {
        const auto again = round_trip(*proof, signing::decode_proof);
        if (!same(again.delegation, proof->delegation) || again.signature != proof->signature)
            std::abort();
        (void)proof->valid(proof->delegation.root, "fuzz/project", "1.0.0", "default",
                           proof->signature, 1);
    }

    const auto release = kivo::decode_release(value);
    expect_decoded_or_json_error(release);
    if (release && release->proof)
        expect_decoded_or_json_error(signing::decode_proof(*release->proof));

    expect_decoded_or_json_error(kivo::decode_blob(value));

    const auto targets = kivo::decode_native_targets(value);
    expect_decoded_or_json_error(targets);
    if (targets) {
        const auto choice = kivo::select_native("fuzz/project", "1.0.0", *targets);
        if (choice && (choice->target != kivo::target_key || choice->release.schema != 1))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    expect_decoded_or_json_error(signing::decode_policy(text));

    const auto document = kivo::parse_json(text);
    if (!document)
        return 0;
    decode_all(*document);
    if (document->is_structured())
        for (const auto& member : *document)
            decode_all(member);
    return 0;
}
