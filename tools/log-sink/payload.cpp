/*
 * Decides how a request is answered: Judge checks target, method, content type and body in that
 * order, and the first failed check gives the status and the reply texts. How the body is checked
 * depends on the content type: JSON is parsed, while a form only needs an "=" somewhere.
 */
#include "log-sink/payload.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/json/parser.hpp>

namespace dravo::tools::sink {

namespace {

constexpr const char* kUnableToProcess = "error: unable to process records\n";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

BodyKind ClassifyContentType(std::string_view content_type) {
  // Drops parameters: "application/json; charset=utf-8" is compared as "application/json". With no
  // ";" find gives npos and substr keeps everything.
  std::string media(content_type.substr(0, content_type.find(';')));
  boost::algorithm::trim(media);
  if (boost::algorithm::iequals(media, "application/json")) return BodyKind::kJson;
  if (boost::algorithm::iequals(media, "application/x-www-form-urlencoded")) {
    return BodyKind::kForm;
  }
  return BodyKind::kOther;
}

// Accepts an array, or one or more objects in a row: {"a":1} {"b":2} passes, {"a":1} 5 does not. A
// body of white space alone holds no record and fails.
bool JsonPayloadAccepted(std::string_view body) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // the input's tokenizer does not check UTF-8
  options.max_depth = 1000;
  boost::json::parser parser({}, options);
  std::size_t pos = 0;
  bool records = false;
  while (true) {
    while (pos < body.size() && IsSpace(body[pos])) ++pos;
    if (pos == body.size()) return records;
    parser.reset();
    boost::system::error_code ec;
    // The rest of the body is the whole input: a number that ends it is complete.
    std::size_t used = parser.write_some(body.data() + pos, body.size() - pos, ec);
    if (ec) return false;
    pos += used;
    boost::json::value value = parser.release();
    // An array settles it at once; what follows it is not read.
    if (value.is_array()) return true;
    if (!value.is_object()) return false;  // a scalar, even after records
    records = true;
  }
}

bool FormPayloadAccepted(std::string_view body) { return body.find('=') != std::string_view::npos; }

Verdict Judge(std::string_view method, std::string_view target,
              const std::optional<std::string>& content_type, std::string_view body) {
  if (target.empty() || target.front() != '/') return {400, {"error: invalid request\n"}};
  if (method != "POST") return {400, {"error: invalid HTTP method\n"}};
  // Two texts make two replies, both with status 400.
  if (!content_type) return {400, {"error: header 'Content-Type' is not set\n", kUnableToProcess}};
  BodyKind kind = ClassifyContentType(*content_type);
  if (kind == BodyKind::kOther) return {400, {"error: invalid 'Content-Type'\n", kUnableToProcess}};
  if (body.empty()) return {400, {"error: no payload found\n", kUnableToProcess}};
  bool accepted = kind == BodyKind::kJson ? JsonPayloadAccepted(body) : FormPayloadAccepted(body);
  if (!accepted) return {400, {kUnableToProcess}};
  return {201, {""}};
}

}  // namespace dravo::tools::sink
