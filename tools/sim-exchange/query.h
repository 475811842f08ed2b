// The request target split into its path and its percent-decoded query parameters.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dravo::tools::sim {

struct Target {
  std::string path;
  // Decoded name -> value; the first of repeated names wins.
  std::map<std::string, std::string> params;

  // The parameter's value, nullopt when it is absent or empty (the exchange treats an
  // empty value as a missing one).
  std::optional<std::string> Param(const std::string& name) const;
};

// nullopt for a target that is not an origin form ("/path?query") or has bad escapes.
std::optional<Target> ParseTarget(std::string_view target);

}  // namespace dravo::tools::sim
