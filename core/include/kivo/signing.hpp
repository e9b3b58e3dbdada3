#pragma once

#include "kivo/cache.hpp"
#include "kivo/error.hpp"
#include "kivo/http.hpp"
#include "kivo/native.hpp"

#include <kivo_signatures/signatures.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Trust in native releases: the project signing policy, roots pinned on first use, release
// signing with a PKCS#8 key file, and the key material that publishers and tests make.
namespace kivo::signing {

using kivo_signatures::Delegation;
using kivo_signatures::Proof;

/// A project's signing policy as the registry publishes it for one release.
struct Policy {
    /// The project's current delegation; none when the project does not sign its releases.
    std::optional<Delegation> delegation;
    /// When true, releases without a proof are still accepted.
    bool legacy = false;
};

/// What the signature of a native release covers: the members of the release that
/// `verify` reads.
struct Artifact {
    std::string_view project;
    std::string_view version;
    /// The archive's SHA-256 digest, 64 lowercase hex characters.
    std::string_view digest;
    std::uint64_t size = 0;
    /// The release's proof; null for an unsigned release.
    const Proof* proof = nullptr;
};

/// Decodes a `Delegation` object (all four members required, "generation" an unsigned 32-bit
/// integer; other members ignored). Fails with a `Json` error naming the member.
[[nodiscard]] Result<Delegation> decode_delegation(const nlohmann::json& value);

/// Decodes a `Proof` object ("delegation" and "signature" required). Fails with a `Json` error.
[[nodiscard]] Result<Proof> decode_proof(const nlohmann::json& value);

/// Decodes a policy body: one JSON object, nothing but white space after it, "legacy"
/// required, "delegation" a `Delegation`, null or absent. Fails with a `Json` error.
[[nodiscard]] Result<Policy> decode_policy(std::string_view body);

/// The JSON form of a delegation, members in declared order.
[[nodiscard]] nlohmann::ordered_json encode(const Delegation& delegation);
/// The JSON form of a proof, members in declared order.
[[nodiscard]] nlohmann::ordered_json encode(const Proof& proof);

/// Reads a signing policy from `url`, as players read it: no credentials, one attempt, a
/// 10 MiB cap. Fails with the `Http` error of the request or the `Json` error of the body.
/// Once `cancellation` is set, the request stops with the cancellation error.
[[nodiscard]] Result<Policy> read_policy(const http::Agent& agent, const std::string& url,
                                         const Cancellation* cancellation = nullptr);

/// What `verify` decides once the policy is read and its root is pinned: whether a player
/// accepts `release` under `policy`. `pinned` tells whether that player had a root pinned
/// for the project before this policy (the first use of a signed project pins it from the
/// policy itself). A player with a pin takes no release without a valid proof, whatever
/// `legacy` says: the flag is not signed, so only a first use, when nothing is known of the
/// project yet, may take an unsigned release of a signed project. Touches no file, so a
/// publisher can ask what players would decide.
///
/// Fails with the `Invalid` errors "Missing project signing policy", "Invalid project
/// signing policy" and "Native release signature verification failed".
[[nodiscard]] Result<void> decide(const Policy& policy, const Artifact& release,
                                  std::optional<std::string_view> target, bool pinned);

/// Decides whether a native release may be installed: fetches its signing policy from the
/// registry (one attempt, 10 MiB cap), pins the project root on first use and checks the
/// release's proof against the policy. `target` is the target key the release was chosen
/// under; none means the manifest names "default".
///
/// Fails with the `Input` errors "Expected namespace/project" and "HOME is required to cache
/// releases" before any request; the `Invalid` errors "Missing project signing policy",
/// "Invalid project signing policy", "Project signing root changed" and "Native release
/// signature verification failed"; `Http` for the request, `Json` for the body, `Io` for the
/// pin, and whatever `pin_trusted_root` returns. Once `cancellation` is set, the policy
/// request stops with the cancellation error.
[[nodiscard]] Result<void> verify(const http::Agent& agent, const Folders& folders,
                                  std::string_view registry, const Artifact& release,
                                  std::optional<std::string_view> target,
                                  const Cancellation* cancellation = nullptr);

/// `verify` for a native `Release` as the registry describes it: its "proof", when present,
/// is decoded first (a `Json` error when it is not a `Proof`).
[[nodiscard]] Result<void> verify(const http::Agent& agent, const Folders& folders,
                                  std::string_view registry, const Release& release,
                                  std::optional<std::string_view> target,
                                  const Cancellation* cancellation = nullptr);

/// Where the pinned root of `project` at the registry `registry` lives: `cache::kept_root`,
/// "trusted-roots", the digest of the base URL without trailing "/", namespace, name.
/// Fails with the `Input` errors "Expected namespace/project" and "HOME is required to cache
/// releases".
[[nodiscard]] Result<std::filesystem::path>
pin_path(const Folders& folders, std::string_view registry, std::string_view project);

/// Whether `pin_trusted_root` wrote the pin or found the same root pinned before.
enum class Pinned { now, before };

/// Pins `root` for `project` at `registry` unless a root is pinned already, in which case
/// the two must be the same text. Safe when several processes pin at once: exactly one
/// pin is written (that call answers `Pinned::now`) and all of them compare against it.
///
/// Fails with the `Input` error "Expected hex Ed25519 public key" when `root` is not 32
/// bytes of hex, the failures of `pin_path`, the `Invalid` error "Project signing root
/// changed", or an `Io` error.
[[nodiscard]] Result<Pinned> pin_trusted_root(const Folders& folders, std::string_view registry,
                                              std::string_view project, std::string_view root);

/// An Ed25519 key pair. The private seed is wiped from memory when the pair is dropped.
class KeyPair {
  public:
    static constexpr std::size_t seed_size = 32;
    static constexpr std::size_t public_size = 32;

    KeyPair(const KeyPair&) = default;
    KeyPair& operator=(const KeyPair&) = default;
    ~KeyPair();

    /// A new random key pair. Fails with a `Message` error when the random source does.
    [[nodiscard]] static Result<KeyPair> generate();
    /// The key pair of a 32-byte seed (the RFC 8032 private key).
    [[nodiscard]] static Result<KeyPair> from_seed(std::span<const std::uint8_t, seed_size> seed);
    /// Reads an unencrypted PKCS#8 version 2 DER document holding an Ed25519 key whose
    /// embedded public key matches its seed. Anything else, version 1 and text forms
    /// included, fails with the `Input` error "Invalid Ed25519 private key".
    [[nodiscard]] static Result<KeyPair> from_pkcs8(std::span<const std::uint8_t> der);

    /// The PKCS#8 version 2 DER document of this pair, with the public key embedded.
    [[nodiscard]] std::vector<std::uint8_t> pkcs8() const;
    /// The public key as 64 lowercase hex characters.
    [[nodiscard]] std::string public_hex() const;
    /// The deterministic Ed25519 signature of `message` as 128 lowercase hex characters.
    [[nodiscard]] Result<std::string> sign(std::span<const std::uint8_t> message) const;
    [[nodiscard]] Result<std::string> sign(std::string_view message) const;

  private:
    KeyPair() = default;

    std::array<std::uint8_t, seed_size> seed_{};
    std::array<std::uint8_t, public_size> public_{};
};

/// A delegation by `root` of the release key `key` (hex) for `project` with `generation`.
[[nodiscard]] Result<Delegation> delegate(const KeyPair& root, std::string_view project,
                                          std::uint32_t generation, std::string_view key);

/// Signs one native package with `key` under `delegation`, which must authorise exactly this
/// key for `project` (else the `Invalid` error "Release key does not match the project
/// delegation"). The proof carries `delegation` unchanged.
[[nodiscard]] Result<Proof> sign(const KeyPair& key, const Delegation& delegation,
                                 std::string_view project, std::string_view version,
                                 std::string_view target, std::string_view digest,
                                 std::uint64_t size);

/// The most bytes a key file or a delegation file may have: far more than either holds (a key
/// file has 83, a delegation about 300), so that a device, a pipe or a huge file named by
/// mistake is refused at once instead of being read without end.
inline constexpr std::uint64_t key_file_limit = 65536;

/// Reads a key file: an unencrypted PKCS#8 version 2 DER document, as `KeyPair::from_pkcs8`
/// takes it, read by `sys::read_small_file` with `key_file_limit`. Fails with its errors, which
/// name the file, and the `Input` error "Invalid Ed25519 private key".
[[nodiscard]] Result<KeyPair> read_key_file(const std::filesystem::path& file);

/// Writes `key` to `file` as its PKCS#8 version 2 DER document, readable by its owner only
/// (mode 0600), whole or not at all. An existing file is never replaced (the `Io` error of
/// EEXIST), so a key in use cannot be lost to a repeated command.
[[nodiscard]] Result<void> write_key_file(const std::filesystem::path& file, const KeyPair& key);

/// Reads a delegation file (JSON) as `read_key_file` reads a key file. Fails with the errors
/// of `sys::read_small_file`, then `Json` errors.
[[nodiscard]] Result<Delegation> read_delegation_file(const std::filesystem::path& file);

/// Writes `delegation` to `file` as indented JSON, members in declared order (mode 0644,
/// whole or not at all, never replacing an existing file).
[[nodiscard]] Result<void> write_delegation_file(const std::filesystem::path& file,
                                                 const Delegation& delegation);

/// Signs one native package: reads the release key (PKCS#8 version 2 DER) and the project's
/// delegation (JSON), checks that the delegation authorises exactly this key for `project`,
/// and signs the native manifest of the other arguments. `target` is the package's target
/// key or "default".
///
/// Fails with the errors of reading either file (`read_key_file`, `read_delegation_file`),
/// the `Input` error "Invalid Ed25519 private key", a `Json` error for the delegation file,
/// and the `Invalid` error "Release key does not match the project delegation".
[[nodiscard]] Result<Proof> sign(const std::filesystem::path& key_file,
                                 const std::filesystem::path& delegation_file,
                                 std::string_view project, std::string_view version,
                                 std::string_view target, std::string_view digest,
                                 std::uint64_t size);

}  // namespace kivo::signing
