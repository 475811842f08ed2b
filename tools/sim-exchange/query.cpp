/*
 * Splits a request target with Boost.URL into copied strings and looks up its parameters.
 */
#include "sim-exchange/query.h"

#include <boost/url/parse.hpp>

namespace dravo::tools::sim {

std::optional<std::string> Target::Param(const std::string& name) const {
  auto it = params.find(name);
  if (it == params.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<Target> ParseTarget(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  Target out;
  // The path keeps its percent escapes; only the parameters are decoded.
  out.path = std::string(url->encoded_path());
  for (auto param : url->params()) out.params.emplace(param.key, param.value);
  return out;
}

}  // namespace dravo::tools::sim
