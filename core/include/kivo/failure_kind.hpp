#pragma once

#include <string_view>

namespace kivo {

/// What kind of failure reached a front end. The page, `kivo` and scripts act on the kind
/// (offer a repair, ask for a key, retry later, pick an exit status) and show the text as it
/// is, so no decision depends on the wording of a message.
///
/// The list is closed: a new kind is added here, named in `failure_kind_name`, given an exit
/// status by `kivo` and documented in its manual page. Most failures get their kind from
/// `Error::failure_kind`, which derives it from the error; code that knows better sets it.
enum class FailureKind {
    /// Nothing more specific is known: the text says what went wrong.
    failed,
    /// The caller's input is unacceptable: a malformed action, reference, version, path or
    /// option, or a release that breaks the packaging rules.
    invalid_input,
    /// What was asked for does not exist: a release, project or library entry.
    not_found,
    /// The request clashes with the current state: a namespace already claimed, a version
    /// already published, a stable channel that changed meanwhile, a build already running.
    conflict,
    /// The caller is not allowed: the registry refused the credential, or the caller may not
    /// run actions.
    refused,
    /// No publisher key is stored for the namespace: connect one first.
    no_key,
    /// The key store cannot be used now: locked, absent, or without a keyring.
    key_store_unavailable,
    /// Something exceeds a size limit: a package, a web build, a manifest, an action, a
    /// registry's catalogue or answer, or an upload the registry refused as too large.
    too_large,
    /// The registry could not be reached or cannot answer now (connection, time-out, busy
    /// or failing server): the same request may work later.
    network,
    /// The disk or the user's quota is full.
    disk_full,
    /// The work was cancelled before it finished.
    cancelled,
    /// An installed game's files no longer match what was installed: repair or reinstall.
    damaged_install,
    /// A native game cannot be started in its sandbox on this system (no user namespaces,
    /// no bubblewrap): nothing ran; the player may let that game run without sandbox.
    cannot_confine,
};

/// Every kind, in declaration order.
inline constexpr FailureKind failure_kinds[] = {
    FailureKind::failed,
    FailureKind::invalid_input,
    FailureKind::not_found,
    FailureKind::conflict,
    FailureKind::refused,
    FailureKind::no_key,
    FailureKind::key_store_unavailable,
    FailureKind::too_large,
    FailureKind::network,
    FailureKind::disk_full,
    FailureKind::cancelled,
    FailureKind::damaged_install,
    FailureKind::cannot_confine,
};

/// The kind's stable name, as front ends carry it beside the message ("damaged_install").
[[nodiscard]] std::string_view failure_kind_name(FailureKind kind) noexcept;

}  // namespace kivo
