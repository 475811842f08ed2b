/*
 * Answers one client connection of the sink for as long as it lasts, building replies as raw HTTP
 * text. A request is taken in two reads, head and then body, so that size and length rules can end
 * the exchange before the body is read. Control requests are answered straight away; others are
 * counted, recorded through the shared SinkContext and answered as the current mode says: no
 * reply, a fixed 500 or the verdict from Judge. The record is written before the reply goes out,
 * so a failed write does not lose it.
 */
#include "log-sink/session.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <string>

#include "common/clock.h"
#include "log-sink/payload.h"
#include "log-sink/tag.h"

namespace dravo::tools::sink {

namespace {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

constexpr std::string_view kTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A reply as the input writes it: lower-case server headers, no Content-Type.
std::string InputReply(unsigned status, std::string_view body) {
  // The length counts this body alone, which lets a client split several replies written back to
  // back. The 500 text "error: internal server error\n" gives content-length 29.
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(http::obsolete_reason(static_cast<http::status>(status))) +
         "\r\nserver: Fluent Bit\r\nx-http-engine: Monkey heritage\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string JsonReply(unsigned status, const boost::json::object& body) {
  std::string text = boost::json::serialize(body);
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(http::obsolete_reason(static_cast<http::status>(status))) +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(text.size()) +
         "\r\n\r\n" + text;
}

// nullopt means the header is absent; a header sent with no value gives an empty string.
std::optional<std::string> Header(const Request& request, http::field name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string(it->value());
}

// HTTP/1.1 stays open even after "Connection: close" (the input only looks for
// "keep-alive"); HTTP/1.0 stays open only when it asks to.
bool KeepsOpen(const Request& request) {
  // Beast packs the version as major * 10 + minor, so 11 is HTTP/1.1.
  if (request.version() >= 11) return true;
  auto connection = Header(request, http::field::connection);
  return connection && boost::algorithm::icontains(*connection, "keep-alive");
}

// Other methods on "/_sink/" targets are treated and recorded as ordinary requests.
bool IsControl(const Request& request) {
  return request.method() == http::verb::get && request.target().rfind("/_sink/", 0) == 0;
}

std::string Control(const Request& request, SinkContext& context) {
  // The result is a view into the request's target, so the request has to outlive it.
  auto url = boost::urls::parse_origin_form(request.target());
  if (!url) return JsonReply(400, {{"error", "bad target"}});
  std::string path(url->encoded_path());
  if (path == "/_sink/mode") {
    // Without "set" the mode is merely reported. An unknown value returns before the store and
    // leaves the mode as it was.
    auto set = url->params().find("set");
    if (set != url->params().end()) {
      auto mode = ParseMode((*set).value);
      if (!mode) return JsonReply(400, {{"error", "mode must be ok, 500 or stall"}});
      context.mode = *mode;
    }
    return JsonReply(200, {{"mode", ModeName(context.mode.load())}});
  }
  if (path == "/_sink/stats") {
    return JsonReply(
        200, {{"connections", context.connections.load()}, {"requests", context.requests.load()}});
  }
  return JsonReply(404, {{"error", "unknown control endpoint"}});
}

// A status and reply count of 0 stand for a stalled request. A missing Content-Type is written as
// null, while a missing Expect leaves its key out.
void Record(SinkContext& context, std::uint64_t id, const Request& request, unsigned status,
            std::size_t replies) {
  boost::json::object line;
  line["time"] = IsoMs(NowMs());
  line["connection"] = id;
  line["method"] = request.method_string();
  line["path"] = request.target();
  line["tag"] = TagFromTarget(request.target());
  auto content_type = Header(request, http::field::content_type);
  line["content_type"] = content_type ? boost::json::value(*content_type) : nullptr;
  if (auto expect = Header(request, http::field::expect)) line["expect"] = *expect;
  line["body"] = request.body();
  line["status"] = status;
  line["replies"] = replies;
  ++context.requests;
  context.out.Append(line);
}

}  // namespace

void ServeConnection(ServerStream& stream, std::uint64_t id, SinkContext& context) {
  stream.SetIdleTimeout(context.idle_timeout);
  // Kept outside the loop because a read may also bring in the start of the next request; the
  // parser is new each time, as it handles a single message.
  boost::beast::flat_buffer buffer;
  bool counted = false;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxBuffered));
    parser.body_limit(kMaxBuffered);
    boost::system::error_code ec;
    // Reading the head sends nothing back: an "Expect: 100-continue" is never answered,
    // the client has to send its body on its own.
    std::size_t head_bytes = http::read_header(stream, buffer, parser, ec);
    // Beast reports body_limit already at the head when Content-Length alone is above the limit.
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      stream.WriteAll(kTooLarge);
      return;
    }
    if (ec) return;  // closed, idle too long, or not HTTP: no reply, as the input does
    const Request& head = parser.get();
    if (head.method() == http::verb::post && !parser.content_length() && !parser.chunked()) {
      return;  // "length required": the input closes without a reply
    }
    // Head and body share one limit: a head of 300 bytes with a Content-Length of 3,999,800 makes
    // 4,000,100 and is refused, although neither part is too large alone. A chunked body announces
    // no length and skips this test.
    if (parser.content_length() && head_bytes + *parser.content_length() > kMaxBuffered) {
      stream.WriteAll(kTooLarge);
      return;
    }
    http::read(stream, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      stream.WriteAll(kTooLarge);
      return;
    }
    if (ec) return;
    const Request& request = parser.get();
    // Handled before the mode is looked at, so a stalled sink can still be switched back.
    if (IsControl(request)) {
      if (!stream.WriteAll(Control(request, context))) return;
      continue;
    }
    // Counts the connection once, at its first request that is not a control request.
    if (!counted) {
      counted = true;
      ++context.connections;
    }
    Mode mode = context.mode.load();
    if (mode == Mode::kStall) {
      // Recorded first, because the connection ends after the drain.
      Record(context, id, request, 0, 0);
      stream.DrainUntilClosed();
      return;
    }
    std::string replies;
    // This value stands as it is for kFail500; kOk replaces it.
    Verdict verdict{500, {"error: internal server error\n"}};
    if (mode == Mode::kOk) {
      verdict = Judge(request.method_string(), request.target(),
                      Header(request, http::field::content_type), request.body());
    }
    // Two bodies become two complete replies, sent in one write.
    for (const auto& body : verdict.bodies) replies += InputReply(verdict.status, body);
    Record(context, id, request, verdict.status, verdict.bodies.size());
    if (!stream.WriteAll(replies) || !KeepsOpen(request)) return;
  }
}

}  // namespace dravo::tools::sink
