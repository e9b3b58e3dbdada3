#pragma once

#include "kivo/key_store.hpp"
#include "kivo/publish.hpp"
#include "kivo_app/app/events.hpp"
#include "kivo_app/store/recipe.hpp"
#include "kivo_client/failure.hpp"
#include "kivo_client/registry.hpp"

#include <nlohmann/json.hpp>

namespace kivo::app {

/// Checks a recipe's build outputs against the registry's packaging rules and turns them
/// into the options of a preview publication (never signed, private or incremental). Every
/// check is local: nothing is sent and nothing is written.
///
/// Fails, in this order, with "Expected namespace/project", "Expected a release version",
/// "Enter a numeric version", "Choose an existing project directory"; then, with no web
/// folder, "Choose a web folder or native archive" (no archive either) or "Required web files
/// need a web build folder", and with one, the failures of `publish::web_files` and "Missing
/// required web asset: PATH"; then, archive by archive, "Unsupported platform KEY", the
/// system's message for an archive it cannot read, "Archive exceeds 64 MiB: PATH", the
/// failures of `publish::package_bytes` and "Invalid archive PATH" with the validation's
/// reason as cause; last the failures of `Publish::metadata`.
[[nodiscard]] Outcome<publish::Publish> prepare_publish(const Recipe& recipe);

/// The `validate` action: `prepare_publish`, then what the registry must agree to before a
/// publication (`publish::check_with_registry`, read without a key: the version must be new,
/// and a native release of a signed project must be signed), and "Build outputs validated"
/// when both pass. Nothing is written and no key is read.
[[nodiscard]] Outcome<nlohmann::json> validate_recipe(const Recipe& recipe,
                                                      const client::RegistryClient& registry);

/// The `publish` action: the checks of `prepare_publish`, each archive checked in the one
/// read that plans it (`publish::plan_release`), the publisher key of the project's namespace,
/// every blob and the manifest uploaded from the plan with an "upload" event (the bytes sent
/// so far) after each blob sent, then the new release's document as the registry serves it.
///
/// Fails with the failures of `prepare_publish` and of the plan (nothing sent), "Connect a
/// publisher key first" (nothing sent), those of `publish::publish_release` (its registry
/// checks before any upload among them), and those of `RegistryClient::release` (the release
/// exists by then).
[[nodiscard]] Outcome<nlohmann::json> publish_recipe(const Recipe& recipe,
                                                     const client::RegistryClient& registry,
                                                     key_store::KeyStore& keys, EventSink& events);

}  // namespace kivo::app
