#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The signed message formats of native releases and the pure checks that readers apply.
// Keys, signatures and digests travel as hexadecimal text; either case decodes, but texts
// are compared with each other exactly.
namespace kivo_signatures {

/// True when `signature_hex` (128 hex characters) is a valid Ed25519 signature of `message`
/// by `public_key_hex` (64 hex characters), in the strict form: S canonical, and neither R
/// nor the public key a point of small order. Any malformed input gives false.
bool verify(std::string_view public_key_hex, std::string_view signature_hex,
            std::span<const std::uint8_t> message);

/// The native manifest that a release key signs: "kivo-native-v1", the project, version,
/// target ("default" when the build was not chosen by target key), archive digest and
/// decimal size, each on its own line ended by a line feed.
std::string manifest(std::string_view project, std::string_view version, std::string_view target,
                     std::string_view digest, std::uint64_t size);

/// The delegation message that a project root signs: "kivo-delegation-v1", the project,
/// the root, the decimal generation and the release key, each on its own line ended by a
/// line feed. Signer and reader both build it here, so the two cannot drift apart.
std::string delegation_message(std::string_view project, std::string_view root,
                               std::uint32_t generation, std::string_view key);

/// A project root's statement that `key` is the project's release key of `generation`.
struct Delegation {
    /// The project root public key, 64 hex characters.
    std::string root;
    /// The release public key that this delegation authorises, 64 hex characters.
    std::string key;
    /// The delegation number; 0 is never valid.
    std::uint32_t generation;
    /// The root's signature over the delegation message, 128 hex characters.
    std::string certificate;

    /// True when the generation is not 0, `key` is 64 hex characters and `certificate` is
    /// the root's valid signature of this delegation for `project`.
    bool valid(std::string_view project) const;
};

/// The signature of one native archive together with the delegation of its key.
struct Proof {
    /// The delegation in force when the release was signed.
    Delegation delegation;
    /// The release key's signature over the native manifest, 128 hex characters.
    std::string signature;

    /// True when the delegation's root equals `root` exactly, the delegation is valid for
    /// `project`, and `signature` is the delegated key's valid signature of the manifest
    /// of these values.
    bool valid(std::string_view root, std::string_view project, std::string_view version,
               std::string_view target, std::string_view digest, std::uint64_t size) const;
};

}  // namespace kivo_signatures
