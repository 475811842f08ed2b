// The collector's tag for a request target, by the HTTP input's rules: the query is
// dropped, the first "/" removed, and every byte that is not an ASCII letter or digit,
// "_" or "." becomes "_" (one for one, no percent-decoding); "/" alone gives the input's
// own name, "http.0".
#pragma once

#include <string>
#include <string_view>

namespace dravo::tools::sink {

inline constexpr std::string_view kDefaultTag = "http.0";

// The tag; empty for a target that does not start with "/" (the input refuses those).
std::string TagFromTarget(std::string_view target);

}  // namespace dravo::tools::sink
