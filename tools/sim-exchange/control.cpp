/*
 * Serves the control endpoints by matching path and method in turn, acting on the recorder, fault
 * list and limits held in the shared ServerContext. Replies are JSON, and errors have the form
 * {"error": text}.
 */
#include "sim-exchange/control.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace dravo::tools::sim {

namespace {

namespace http = boost::beast::http;

ControlReply Json(const boost::json::value& value, unsigned status = 200) {
  return {status, boost::json::serialize(value)};
}

ControlReply Problem(unsigned status, const std::string& text) {
  return Json(boost::json::object{{"error", text}}, status);
}

}  // namespace

bool IsControlTarget(const Request& request) {
  return request.target().rfind(kControlPrefix, 0) == 0;
}

ControlReply HandleControl(const Request& request, ServerContext& context) {
  std::string_view target = request.target();
  // The query is cut off for matching and otherwise ignored.
  std::string_view path = target.substr(0, target.find('?'));
  http::verb method = request.method();
  if (path == "/_sim/requests" && method == http::verb::get) {
    return Json(context.recorder.Requests());
  }
  if (path == "/_sim/stats" && method == http::verb::get) {
    // The listener pointer may be null, in which case the count is 0.
    std::uint64_t accepted = context.exchange_listener ? context.exchange_listener->accepted() : 0;
    boost::json::object stats = context.recorder.Stats(accepted);
    stats["limits"] = context.limits.Stats();
    return Json(stats);
  }
  if (path == "/_sim/faults" && method == http::verb::get) return Json(context.faults.List());
  if (path == "/_sim/fault" && method == http::verb::post) {
    // With an error code passed in, text that is not JSON becomes a 400 reply instead of an
    // exception.
    boost::system::error_code ec;
    auto body = boost::json::parse(request.body(), ec);
    if (ec) return Problem(400, "the body is not JSON: " + ec.message());
    std::string error;
    auto fault = ParseFault(body, error);
    if (!fault) return Problem(400, error);
    std::int64_t id = context.faults.Add(*fault);
    return Json(boost::json::object{{"id", id}});
  }
  if (path == "/_sim/reset" && method == http::verb::post) {
    // Three separate steps, so a request served meanwhile may see some of them done and others
    // not. The listener's accepted count is not touched here.
    context.faults.Clear();
    context.recorder.Reset();
    context.limits.Reset();
    return Json(boost::json::object{{"ok", true}});
  }
  // Has to list the same paths as the branches above; one left out here would answer a wrong
  // method with 404 instead of 405.
  bool known = path == "/_sim/requests" || path == "/_sim/stats" || path == "/_sim/faults" ||
               path == "/_sim/fault" || path == "/_sim/reset";
  return known ? Problem(405, "method not allowed") : Problem(404, "unknown control endpoint");
}

}  // namespace dravo::tools::sim
