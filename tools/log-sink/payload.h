// What the collector's HTTP input accepts as a body, and the verdict (status and reply
// texts) it gives a request, including its double reply to some refusals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravo::tools::sink {

enum class BodyKind { kJson, kForm, kOther };

// By the media type before any ";" parameters, compared without case.
BodyKind ClassifyContentType(std::string_view content_type);

// One JSON object, several objects back to back (NDJSON included), or an array (whatever
// follows an array is ignored, its elements are not checked). A top-level scalar anywhere
// before that, whitespace only, or text that is not JSON is refused.
bool JsonPayloadAccepted(std::string_view body);
// "a=1&b=2": accepted when at least one pair has a "=".
bool FormPayloadAccepted(std::string_view body);

struct Verdict {
  unsigned status = 201;
  // One reply per entry, all with `status`: the input writes two complete 400 replies for
  // a missing or unusable Content-Type and for an empty body.
  std::vector<std::string> bodies;
};

Verdict Judge(std::string_view method, std::string_view target,
              const std::optional<std::string>& content_type, std::string_view body);

}  // namespace dravo::tools::sink
