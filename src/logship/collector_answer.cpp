// The status line of the collector's answer, in the forms the lines print.
#include "logship/collector_answer.h"

namespace dravo::logship {

std::string CollectorAnswer::StatusText() const {
  std::string text = std::to_string(status);
  if (!reason.empty()) text.append(" ").append(reason);
  return text;
}

AnswerParser::AnswerParser() {
  header_limit(kHeadLimit);
  // The body is dropped piece by piece as it comes, so its length costs no
  // memory; the post's time-out bounds how long it may take.
  body_limit(boost::none);
  eager(true);
}

void AnswerParser::on_response_impl(int code, string_view reason, int version, error_code&) {
  status_ = code;
  reason_.assign(reason.data(), reason.size());
  version_ = version;
}

}  // namespace dravo::logship
