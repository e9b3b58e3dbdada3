#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::app {

/// The variables a secret is read from (`kivo` takes a publisher key from
/// KIVO_PUBLISHER_KEY). No program the launcher starts is given them.
inline constexpr std::array<std::string_view, 1> secret_variables = {"KIVO_PUBLISHER_KEY"};

/// This process's environment as "NAME=value" settings, less the secret variables: what a
/// program the launcher starts inherits.
[[nodiscard]] std::vector<std::string> child_environment();

/// `environment` ("NAME=value" settings) with each of `variables` set: replacing a setting of
/// the same name, else added.
[[nodiscard]] std::vector<std::string>
with_variables(std::vector<std::string> environment,
               const std::map<std::string, std::string>& variables);

/// Removes the secret variables from this process's own environment, so that programs
/// started by the libraries the launcher uses (the web view's processes) never see them
/// either. The launcher reads none of them. Call early in `main`, before other threads run.
void forget_secret_variables();

}  // namespace kivo::app
