#pragma once

#include <string_view>

namespace kivo {

/// What kind of failure reached a front end. The page, `kivo` and scripts act on the kind
/// (offer a repair, ask for a key, retry later, pick an exit status) and show the text as it
/// is, so no decision depends on the wording of a message.
///
/// The list is closed and written once, here: the enum, the names, `failure_kinds` and the
/// exit statuses of `kivo` are made from it (its manual page's table is checked against it).
/// Each row is the kind, which `failure_kind_name` also gives as its stable name, and the
/// status `kivo` exits with; 2 (usage) and 3 (an account action the key store could not
/// follow) are taken. Most failures get their kind from `Error::failure_kind`, which derives
/// it from the error; code that knows better sets it.
// clang-format off
#define KIVO_FAILURE_KINDS(X)                                                                    \
    /* Nothing more specific is known: the text says what went wrong. */                        \
    X(failed, 1)                                                                                 \
    /* The caller's input is unacceptable: a malformed action, reference, version, path or */   \
    /* option, or a release that breaks the packaging rules. */                                 \
    X(invalid_input, 4)                                                                          \
    /* What was asked for does not exist: a release, project or library entry. */              \
    X(not_found, 5)                                                                              \
    /* The request clashes with the current state: a namespace already claimed, a version */    \
    /* already published, a stable channel that changed meanwhile, a build already running. */  \
    X(conflict, 6)                                                                               \
    /* The caller is not allowed: the registry refused the credential, or the caller may */     \
    /* not run actions. */                                                                      \
    X(refused, 7)                                                                                \
    /* No publisher key is stored for the namespace: connect one first. */                      \
    X(no_key, 8)                                                                                 \
    /* The key store cannot be used now: locked, absent, or without a keyring. */               \
    X(key_store_unavailable, 9)                                                                  \
    /* Something exceeds a size limit: a package, a web build, a manifest, an action, a */      \
    /* registry's catalogue or answer, or an upload the registry refused as too large. */       \
    X(too_large, 10)                                                                             \
    /* The registry could not be reached or cannot answer now (connection, time-out, busy */    \
    /* or failing server): the same request may work later. */                                  \
    X(network, 11)                                                                               \
    /* The disk or the user's quota is full. */                                                 \
    X(disk_full, 12)                                                                             \
    /* The work was cancelled before it finished. */                                            \
    X(cancelled, 13)                                                                             \
    /* An installed game's files no longer match what was installed: repair or reinstall. */    \
    X(damaged_install, 14)                                                                       \
    /* A native game cannot be started in its sandbox on this system (no user namespaces, */    \
    /* no bubblewrap): nothing ran; the player may let that game run without sandbox. */        \
    X(cannot_confine, 15)
// clang-format on

#define KIVO_FAILURE_KIND_ENUMERATOR(kind, status) kind,
enum class FailureKind { KIVO_FAILURE_KINDS(KIVO_FAILURE_KIND_ENUMERATOR) };
#undef KIVO_FAILURE_KIND_ENUMERATOR

/// Every kind, in declaration order.
#define KIVO_FAILURE_KIND_ITEM(kind, status) FailureKind::kind,
inline constexpr FailureKind failure_kinds[] = {KIVO_FAILURE_KINDS(KIVO_FAILURE_KIND_ITEM)};
#undef KIVO_FAILURE_KIND_ITEM

/// The kind's stable name, as front ends carry it beside the message ("damaged_install").
[[nodiscard]] std::string_view failure_kind_name(FailureKind kind) noexcept;

}  // namespace kivo
