// The endpoint's address, its routes and its connections.
#include "ops/endpoint.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <chrono>
#include <list>
#include <utility>

#include "ops/registry.h"
#include "runtime/stop.h"

namespace dravo::ops {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A request is a request line and a few headers; no route takes a body, so
// only a small one is read (and ignored) before the answer.
constexpr size_t kRequestLimit = 8 * 1024;
constexpr size_t kBodyLimit = 1024;
// A request's head (and its small body) must come whole this soon after its
// first byte, or after the connection was opened: a peer that dribbles it is
// dropped before it can hold a slot for long.
constexpr std::chrono::seconds kHeadTimeout{2};
// A kept connection may wait this long for its next request; meanwhile it
// gives up its slot to any new connection that finds them all taken.
constexpr std::chrono::seconds kIdleTimeout{30};
constexpr std::chrono::seconds kWriteTimeout{10};

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

struct MetricsServer::State {
  explicit State(tcp::acceptor a, ReadinessCheck r)
      : acceptor(std::move(a)), readiness(std::move(r)) {}
  // One open connection. It lives in the frame of the task that serves it,
  // which takes it off the list however it ends.
  struct Connection {
    beast::tcp_stream* stream;
    // Since when it waits for a request (or its head), while it waits; a
    // connection being answered cannot be closed for room.
    std::optional<std::chrono::steady_clock::time_point> waiting_since;
    bool closed = false;  // closed for room; its task has yet to end
  };
  tcp::acceptor acceptor;
  ReadinessCheck readiness;
  std::list<Connection> connections;
  size_t closing = 0;  // connections closed for room whose tasks have not ended

  size_t Open() const { return connections.size() - closing; }

  // Makes room for one more by closing the connection that has waited
  // longest without a request: an idle kept connection, or a peer that is
  // slow to send one. False when every connection is being answered.
  bool MakeRoom() {
    auto oldest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (!it->closed && it->waiting_since &&
          (oldest == connections.end() || *it->waiting_since < *oldest->waiting_since)) {
        oldest = it;
      }
    }
    if (oldest == connections.end()) return false;
    oldest->waiting_since.reset();  // closed once is enough
    oldest->closed = true;
    ++closing;
    boost::system::error_code ignored;
    oldest->stream->socket().close(ignored);  // its read ends with an error
    return true;
  }
};

namespace {

using Connection = MetricsServer::State::Connection;

// Waits for the next request's first byte on a kept connection.
Task<bool> AwaitRequestStart(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  stream.expires_after(kIdleTimeout);
  auto [error, n] = co_await stream.async_read_some(buffer.prepare(kRequestLimit), kAwait);
  buffer.commit(n);
  co_return !error;
}

Task<void> Serve(std::shared_ptr<MetricsServer::State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  const auto entry = state->connections.insert(
      state->connections.end(), Connection{&stream, std::chrono::steady_clock::now()});
  struct Held {
    MetricsServer::State& state;
    std::list<Connection>::iterator entry;
    ~Held() {
      if (entry->closed) --state.closing;
      state.connections.erase(entry);
    }
  } held{*state, entry};
  beast::flat_buffer buffer(kRequestLimit + kBodyLimit);
  for (bool first = true;; first = false) {
    entry->waiting_since = std::chrono::steady_clock::now();
    // A new connection's head is due at once; a kept one may idle first.
    if (!first && buffer.size() == 0 && !co_await AwaitRequestStart(stream, buffer)) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kRequestLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kHeadTimeout);
    auto [read_error, read_bytes] = co_await bhttp::async_read(stream, buffer, parser, kAwait);
    if (read_error) break;  // closed, too slow, too large or not HTTP: nothing to answer
    entry->waiting_since.reset();
    const auto& request = parser.get();
    const std::string_view method = request.method_string();
    const std::string_view target = request.target();
    std::optional<std::string> not_ready;
    if (AsksReadiness(method, target)) not_ready = co_await state->readiness();
    Answer answer = Route(method, target, not_ready);

    bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(answer.status),
                                                 request.version());
    response.set(bhttp::field::content_type, answer.content_type);
    if (answer.status == 405) response.set(bhttp::field::allow, "GET");
    response.body() = std::move(answer.body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    stream.expires_after(kWriteTimeout);
    auto [write_error, written] = co_await bhttp::async_write(stream, response, kAwait);
    if (write_error || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// The connections are the loop's helpers: they end before it does.
Task<void> AcceptLoop(std::shared_ptr<MetricsServer::State> state) {
  // Named: a lambda temporary in a co_await's full expression is destroyed
  // twice by g++ 12.
  std::function<Task<void>(runtime::StopGroup&)> accept =
      [state](runtime::StopGroup& connections) -> Task<void> {
    for (;;) {
      auto [error, socket] = co_await state->acceptor.async_accept(kAwait);
      if (error == asio::error::operation_aborted) co_return;
      if (error) {
        // Out of descriptors, or a peer gone before it was taken: try again
        // a little later rather than spin.
        co_await runtime::Sleep(std::chrono::milliseconds(100));
        continue;
      }
      // The newest connection is the one most likely to be a probe about to
      // ask: room is made from the ones that have waited longest.
      if (state->Open() >= static_cast<size_t>(kMaxEndpointConnections) && !state->MakeRoom()) {
        continue;  // every one is being answered; the socket closes here
      }
      connections.Spawn(Serve(state, std::move(socket)));
    }
  };
  co_await runtime::WithGroup(std::move(accept));
}

}  // namespace

std::variant<tcp::endpoint, std::string> ParseListenAddress(std::string_view text) {
  const std::string why =
      "want host:port such as 127.0.0.1:9464, got \"" + std::string(text) + "\"";
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return why;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535) {
    return why;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return why;  // an IPv6 address needs its brackets
  }
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code bad;
  const auto ip = asio::ip::make_address(std::string(host), bad);
  if (bad) return why;
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

bool AsksReadiness(std::string_view method, std::string_view target) {
  return method == "GET" && PathOf(target) == "/readyz";
}

Answer Route(std::string_view method, std::string_view target,
             const std::optional<std::string>& not_ready) {
  const std::string_view path = PathOf(target);
  if (path != "/metrics" && path != "/healthz" && path != "/readyz") {
    return {404, "text/plain; charset=utf-8", "not found\n"};
  }
  if (method != "GET") return {405, "text/plain; charset=utf-8", "only GET\n"};
  if (path == "/metrics") return {200, "text/plain; version=0.0.4; charset=utf-8", Scrape()};
  if (path == "/healthz") return {200, "text/plain; charset=utf-8", "ok\n"};
  if (not_ready) return {503, "text/plain; charset=utf-8", *not_ready + "\n"};
  return {200, "text/plain; charset=utf-8", "ready\n"};
}

std::variant<std::unique_ptr<MetricsServer>, std::string> MetricsServer::Listen(
    std::string_view address, ReadinessCheck readiness) {
  auto parsed = ParseListenAddress(address);
  if (auto* why = std::get_if<std::string>(&parsed)) return *why;
  const tcp::endpoint where = std::get<tcp::endpoint>(parsed);
  tcp::acceptor acceptor(runtime::Loop());
  boost::system::error_code ec;
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return "cannot listen on " + std::string(address) + ": " + ec.message();
  return std::unique_ptr<MetricsServer>(
      new MetricsServer(std::make_shared<State>(std::move(acceptor), std::move(readiness))));
}

MetricsServer::MetricsServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

MetricsServer::~MetricsServer() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

Task<void> MetricsServer::Serve() { return AcceptLoop(state_); }

tcp::endpoint MetricsServer::local_endpoint() const { return state_->acceptor.local_endpoint(); }

}  // namespace dravo::ops
