/*
 * Runs the request loop of one connection and turns each request into a control reply, a normal
 * exchange answer or a deliberately broken one. An exchange request passes the rate limit, then
 * the fault lookup, the signature check and the endpoint. The chosen fault acts twice: first on
 * the reply's status and body, later on how the bytes are sent. The request is recorded between
 * those two steps. A false result from the exchange handler ends the loop and with it the
 * connection.
 */
#include "sim-exchange/session.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <string>
#include <thread>

#include "common/clock.h"
#include "sim-exchange/control.h"
#include "sim-exchange/exchange_api.h"

namespace dravo::tools::sim {

namespace {

namespace http = boost::beast::http;

// A larger body makes the read fail, which ends the connection without a reply.
constexpr std::size_t kMaxRequestBody = 8 * 1024 * 1024;

struct Reply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// The length is passed separately from the body so that the truncating and hanging faults can
// announce the full size and send only half.
std::string Head(const Reply& reply, std::size_t content_length, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
                     "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  return head + "\r\n";
}

bool SendWhole(ServerStream& stream, const Reply& reply, bool keep_alive) {
  return stream.WriteAll(Head(reply, reply.body.size(), keep_alive) + reply.body);
}

std::string HtmlPage(unsigned status) {
  std::string title = std::to_string(status) + " " +
                      std::string(http::obsolete_reason(static_cast<http::status>(status)));
  return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head>\n<body><center><h1>" +
         title + "</h1></center><hr><center>nginx</center></body></html>\n";
}

// The envelope an exchange sends with an overload or failure status.
ApiError StatusError(unsigned status) {
  if (status == 429) return {429, "50011", "Too Many Requests"};
  if (status == 503) return {503, "50001", "Service temporarily unavailable"};
  return {status, "50026", "System error. Try again later"};
}

// Leaves status, fault and auth for the caller. Header names are matched exactly as received: two
// "Accept" fields with a and b become "a, b", while "accept" would get an entry of its own.
RequestRecord Describe(const Request& request, std::uint64_t connection) {
  RequestRecord record;
  record.connection = connection;
  record.time_ms = NowMs();
  record.method = std::string(request.method_string());
  record.target = std::string(request.target());
  record.body = request.body();
  for (const auto& field : request) {
    std::string name(field.name_string());
    auto it = record.headers.find(name);
    if (it == record.headers.end()) {
      record.headers[name] = field.value();
    } else {
      it->value() = std::string(it->value().as_string()) + ", " + std::string(field.value());
    }
  }
  return record;
}

// Handles one exchange request; false when the connection must end.
bool ServeExchangeRequest(ServerStream& stream, const Request& request, std::uint64_t id,
                          std::uint64_t& epoch, ServerContext& context) {
  // One clock reading serves the rate limit, the signature's age and the endpoint, so they agree
  // on the time of the request.
  std::int64_t now = NowMs();
  auto target = ParseTarget(request.target());
  // A target that does not parse stands in as its own path, so path faults and the record still
  // work on the raw text.
  std::string path = target ? target->path : std::string(request.target());
  std::string inst_id = target ? target->Param("instId").value_or("") : "";
  // The exchange refuses what is over the limit before it looks at anything else.
  if (!context.limits.Admit(stream.RemoteAddress(), path, now)) {
    RequestRecord record = Describe(request, id);
    // The signature has not been looked at here, so even a signed request is recorded as "none".
    record.auth = "none";
    record.fault = "rate_limit";
    record.status = 429;
    context.recorder.NoteConnection(epoch);
    context.recorder.Add(record);
    Reply reply{429, "application/json", ErrorBody(StatusError(429))};
    return SendWhole(stream, reply, request.keep_alive()) && request.keep_alive();
  }
  context.limits.Begin(path);
  // Its destructor calls End on each way out below, so a delayed or hanging request counts as in
  // flight for as long as it is held. It refers to path, which is declared earlier and therefore
  // outlives it.
  struct Ends {
    RateLimits& limits;
    const std::string& path;
    ~Ends() { limits.End(path); }
  } ends{context.limits, path};
  // The control table goes before the instrument name. Take uses up one count even if the
  // signature check then fails.
  auto fault = context.faults.Take(path, inst_id);
  if (!fault) fault = FaultFromInstId(inst_id);

  RequestRecord record = Describe(request, id);
  Answer answer;
  record.auth = "none";
  if (IsSigned(request)) {
    answer.error = CheckSignature(request, context.credentials, now);
    record.auth = answer.error ? answer.error->code : "ok";
  }
  if (!answer.error) answer = ServeEndpoint(request, target, now);

  Reply reply{answer.Status(), "application/json", ""};
  // With no fault the mode is kDelay too, so normal answers share that branch; code there must
  // test fault before reading it.
  FaultMode mode = fault ? fault->mode : FaultMode::kDelay;  // a delay of 0 is no fault
  if (fault) {
    record.fault = std::string(ModeName(mode));
    switch (mode) {
      case FaultMode::kHtml:
        reply.status = fault->status ? fault->status : 502;
        reply.content_type = "text/html";
        reply.body = HtmlPage(reply.status);
        break;
      case FaultMode::kEmpty:
        reply.status = fault->status ? fault->status : 200;
        break;
      case FaultMode::kBody:
        reply.status = fault->status ? fault->status : 200;
        if (!fault->content_type.empty()) reply.content_type = fault->content_type;
        reply.body = fault->body;
        break;
      case FaultMode::kStatus:
        reply.status = fault->status;
        answer = Answer{StatusError(fault->status), {}};
        break;
      case FaultMode::kWrongShape:
        // Only the data is reshaped. If the answer is an error, Body ignores data and the error
        // goes out unchanged; the same holds for kHuge.
        answer.data = WrongShape(answer.data);
        break;
      case FaultMode::kHuge:
        answer.data = Padded(answer.data, fault->bytes);
        break;
      default:
        break;
    }
  }
  // These modes have set their body already, and for kEmpty it must stay empty. The others are
  // serialised only now, after the switch has altered the answer.
  bool own_body = mode == FaultMode::kHtml || mode == FaultMode::kEmpty || mode == FaultMode::kBody;
  if (!own_body) reply.body = answer.Body();
  bool sends_head = mode != FaultMode::kHang && mode != FaultMode::kRefuse;
  record.status = sends_head ? reply.status : 0;
  // Recorded before anything is sent, so a client that has its answer can already find the request
  // in /_sim/requests, and a hanging one is listed while it hangs.
  context.recorder.NoteConnection(epoch);
  context.recorder.Add(record);

  bool keep_alive = request.keep_alive();
  // Rounded down: of a 101-byte body 50 bytes are sent, while the head still says 101.
  std::string half = reply.body.substr(0, reply.body.size() / 2);
  switch (mode) {
    case FaultMode::kDelay:
      if (fault) std::this_thread::sleep_for(std::chrono::milliseconds(fault->ms));
      return SendWhole(stream, reply, keep_alive) && keep_alive;
    case FaultMode::kHang:
      stream.DrainUntilClosed();
      return false;
    case FaultMode::kHangBody:
      if (stream.WriteAll(Head(reply, reply.body.size(), keep_alive) + half)) {
        stream.DrainUntilClosed();
      }
      return false;
    case FaultMode::kTruncate:
      // The result is ignored because the connection ends either way.
      stream.WriteAll(Head(reply, reply.body.size(), keep_alive) + half);
      return false;
    case FaultMode::kRefuse:
      return false;
    // The remaining modes have done their work in the reply and are sent like a normal answer.
    default:
      return SendWhole(stream, reply, keep_alive) && keep_alive;
  }
}

}  // namespace

void ServeConnection(ServerStream& stream, std::uint64_t id, ServerContext& context,
                     bool control_only) {
  stream.SetIdleTimeout(context.idle_timeout);
  // Lives outside the loop because a read may take in the start of the next request; a new buffer
  // each round would lose those bytes.
  boost::beast::flat_buffer buffer;
  // The recorder's epochs start at 1, so 0 marks a connection not counted yet.
  std::uint64_t epoch = 0;  // the recorder's reset epoch in which this connection was counted
  while (true) {
    // A parser handles a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;  // closed by the client, idle too long, or not HTTP
    const Request& request = parser.get();
    // Comes before the control_only test, so both ports answer control requests, and none of them
    // reaches the rate limits or the recorder.
    if (IsControlTarget(request)) {
      ControlReply control = HandleControl(request, context);
      Reply reply{control.status, "application/json", control.body};
      if (!SendWhole(stream, reply, request.keep_alive()) || !request.keep_alive()) return;
      continue;
    }
    if (control_only) {
      Reply reply{404, "application/json", R"({"error":"control endpoints only"})"};
      if (!SendWhole(stream, reply, request.keep_alive()) || !request.keep_alive()) return;
      continue;
    }
    if (!ServeExchangeRequest(stream, request, id, epoch, context)) return;
  }
}

}  // namespace dravo::tools::sim
