// sim-exchange: a substitute for the exchange's v5 REST API on a loopback port, for tests,
// the demo and offline use. See README.md for the control API.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "common/cli_args.h"
#include "common/tcp_server.h"
#include "sim-exchange/server_context.h"
#include "sim-exchange/session.h"

namespace {

// Printed alone for --help and appended to the message for bad or missing options. The numbers in
// it are plain text: the limits 40, 20 and 10 come from LimitOf and the 90 seconds from main, so a
// change there has to be repeated here.
constexpr const char* kUsage =
    R"(Usage: sim-exchange --listen HOST:PORT --api-key K --secret-key S --passphrase P
                    [--tls-cert FILE --tls-key FILE] [--control HOST:PORT]
                    [--log FILE] [--idle-timeout SECONDS] [--rate-limits]

A substitute for the exchange's v5 REST API. Port 0 picks a free port; the bound address
is printed on standard output as "listening HOST:PORT" (and "control HOST:PORT").

Endpoints (HTTP, or HTTPS with --tls-cert/--tls-key):
  GET /api/v5/public/time
  GET /api/v5/market/tickers?instType=SPOT|SWAP|FUTURES|OPTION
  GET /api/v5/market/candles?instId=..&bar=..&limit=..&after=..&before=..
A request with any OK-ACCESS-* header is checked like the exchange does (key, passphrase,
24-character timestamp within 30 s, Base64 HMAC-SHA256 over timestamp + method + raw
target + body); failures get HTTP 401 and codes 50102-50113. Unsigned requests are served.

Control (on the main port and on --control, a plain-HTTP port for /_sim/ only):
  POST /_sim/fault   {"mode":M, "path":"/api/v5/...", "instId":"..", "count":N,
                      "ms":N, "status":N, "bytes":N, "body":"..",
                      "content_type":".."}                      -> {"id":N}
       modes: delay (ms), hang, hang_body, truncate, html [status], empty [status],
              status (status: 429 -> 50011, 500 -> 50026, 503 -> 50001), wrong_shape,
              huge [bytes, default 5 MiB], refuse,
              body (the given body [status, default 200] [content_type]).
       path and instId filter the requests the fault applies to (absent: any);
       count limits its uses (absent: until reset).
  GET  /_sim/faults  active faults
  GET  /_sim/requests  recorded exchange requests (method, target, headers, body,
                       connection, status, fault, auth)
  GET  /_sim/stats   {"connections":N,"requests":M,"accepted":A,"limits":{...}}: connections
                     that carried an exchange request since the last reset, such requests,
                     all TCP connections accepted on the main port since start, and per
                     limited path {"limit","window_ms","enforced","seen","refused","busiest",
                     "most_in_flight"} (busiest: the most requests that arrived within one
                     window; most_in_flight: the most answered at one time)
  POST /_sim/reset   clears faults, records and counters
Candle instruments named FAULT-<TOKEN>-... inject a fault without the control API:
  HANG, HANGBODY, TRUNCATE, HTML, EMPTY, SHAPE, HUGE, REFUSE, DELAY<ms>, or a status
  code (FAULT-429-USDT, FAULT-500-USDT).

Options:
  --log FILE            append one JSON line per exchange request (passphrase masked)
  --idle-timeout SECS   close a keep-alive connection idle this long (default 90; 0: never)
  --rate-limits         enforce the exchange's per-IP limits: candles 40, tickers 20, time 10
                        requests in any 2 s; beyond them HTTP 429 with code 50011
  --help                this text
)";

// Returns the exit status 2 so that main can report and leave in one statement. Messages go to
// standard error, which keeps standard output free for the "listening" and "control" lines that a
// caller may parse.
int Fail(const std::string& message) {
  std::cerr << "sim-exchange: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using dravo::tools::CliArgs;
  using dravo::tools::TcpServer;
  // Names in the first list are read with a value through Get; those in the second are only tested
  // with Has.
  CliArgs args(argc, argv,
               {"listen", "api-key", "secret-key", "passphrase", "tls-cert", "tls-key", "control",
                "log", "idle-timeout"},
               {"help", "rate-limits"});
  // Tested before the parse error and the required options, so --help alone exits with 0 instead
  // of complaining that --listen is missing.
  if (args.Has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.error()) return Fail(*args.error() + "\n" + kUsage);
  for (const char* required : {"listen", "api-key", "secret-key", "passphrase"}) {
    if (!args.Has(required)) return Fail(std::string("missing --") + required + "\n" + kUsage);
  }
  // The comparison is true when exactly one of the two is given; both mean HTTPS, neither means
  // plain HTTP.
  if (args.Has("tls-cert") != args.Has("tls-key")) {
    return Fail("--tls-cert and --tls-key go together");
  }
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server

  // Static storage lets the two connection lambdas below use the context without capturing it, and
  // keeps it alive for detached threads after main's own locals are gone.
  static dravo::tools::sim::ServerContext context;
  context.credentials = {args.Get("api-key"), args.Get("secret-key"), args.Get("passphrase")};
  try {
    // The value is in seconds and is stored as milliseconds: the default "90" becomes 90000. Text
    // without a leading number makes stol throw, which ends in the message below.
    context.idle_timeout = std::chrono::seconds(std::stol(args.Get("idle-timeout", "90")));
  } catch (const std::exception&) {
    return Fail("--idle-timeout needs a number of seconds");
  }
  // Enforce writes its flag without taking the mutex, so it has to run here, before any connection
  // thread can call Admit.
  context.limits.Enforce(args.Has("rate-limits"));
  if (args.Has("log")) {
    if (auto error = context.recorder.log().Open(args.Get("log"))) return Fail(*error);
  }
  std::string error;
  std::unique_ptr<boost::asio::ssl::context> tls;
  if (args.Has("tls-cert")) {
    // A null result means failure, with the reason left in error. Without --tls-cert the pointer
    // stays null, and that null is what later tells Run to serve plain HTTP.
    tls = dravo::tools::MakeTlsContext(args.Get("tls-cert"), args.Get("tls-key"), error);
    if (!tls) return Fail(error);
  }
  auto exchange = TcpServer::Bind(args.Get("listen"), error);
  if (!exchange) return Fail(error);
  std::unique_ptr<TcpServer> control;
  // Both ports are bound before either is announced, so a control port that cannot be bound ends
  // the program before a "listening" line has been printed.
  if (args.Has("control")) {
    control = TcpServer::Bind(args.Get("control"), error);
    if (!control) return Fail(error);
  }
  // Set before either Run starts, because connection threads read this pointer for the "accepted"
  // counter. The control listener is not registered, so its connections stay out of that count.
  context.exchange_listener = exchange.get();
  exchange->Announce("listening");
  if (control) {
    control->Announce("control");
    // The control port gets its own thread since the main thread is taken by the exchange port's
    // Run below. It passes no TLS context, so it speaks plain HTTP even when the main port uses
    // HTTPS, and the final true limits it to /_sim/ requests.
    std::thread([&control] {
      control->Run(nullptr, [](dravo::tools::ServerStream& stream, std::uint64_t id) {
        dravo::tools::sim::ServeConnection(stream, id, context, true);
      });
    }).detach();
  }
  exchange->Run(tls.get(), [](dravo::tools::ServerStream& stream, std::uint64_t id) {
    dravo::tools::sim::ServeConnection(stream, id, context, false);
  });
}
