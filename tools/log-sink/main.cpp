// log-sink: a substitute for the log collector's HTTP input on a loopback port; it
// answers as the input does and appends every request it receives to a JSON-lines file.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "common/cli_args.h"
#include "common/tcp_server.h"
#include "log-sink/session.h"
#include "log-sink/sink_context.h"

namespace {

constexpr const char* kUsage =
    R"(Usage: log-sink --listen HOST:PORT --out FILE [--mode ok|500|stall]
                [--idle-timeout SECONDS]

A substitute for the log collector's HTTP input. Port 0 picks a free port; the bound
address is printed on standard output as "listening HOST:PORT".

Answers (mode ok): POST /<tag> with a JSON (or form) body -> 201, empty body. The tag is
the path without its first "/" and its query, every byte other than A-Z a-z 0-9 _ .
turned into "_"; "/" alone is "http.0". 400 "error: invalid HTTP method" for other
methods; 400 "error: unable to process records" for a body that is not JSON or a scalar;
missing or unusable Content-Type and an empty body get two 400 replies, as the input
sends them. "Expect: 100-continue" is never answered. 413 and close past 4,000,000
buffered bytes. Keep-alive, closed after --idle-timeout seconds idle (default 10).

Every request (control requests excepted) is appended to FILE as one JSON line:
  {"time","connection","method","path","tag","content_type","expect" (when sent),
   "body","status","replies"}   (status 0 and replies 0 when stalled)

Modes: ok; 500 (every request gets 500 "error: internal server error");
       stall (requests are read and recorded, never answered; the connection is held
       until the client closes it).
Control on the same port (GETs, so they cannot be mistaken for posts):
  GET /_sink/mode[?set=ok|500|stall]  -> {"mode":...}
  GET /_sink/stats                    -> {"connections":N,"requests":M}
  --help                              this text
)";

int Fail(const std::string& message) {
  std::cerr << "log-sink: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dravo::tools;
  CliArgs args(argc, argv, {"listen", "out", "mode", "idle-timeout"}, {"help"});
  // Looked at before the error, so "--help --bogus" prints the help. With "--bogus --help" parsing
  // stops at the first option and the error wins.
  if (args.Has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.error()) return Fail(*args.error() + "\n" + kUsage);
  for (const char* required : {"listen", "out"}) {
    if (!args.Has(required)) return Fail(std::string("missing --") + required + "\n" + kUsage);
  }
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server

  // Static, because the detached connection threads use it for as long as the process runs; this
  // also lets the handler below name it without a capture. Mode, timeout and output file are all
  // set before Run starts a thread.
  static sink::SinkContext context;
  auto mode = sink::ParseMode(args.Get("mode", "ok"));
  if (!mode) return Fail("--mode must be ok, 500 or stall");
  context.mode = *mode;
  try {
    // stod takes fractions, so "0.5" becomes 500 ms. It throws on a text with no leading number
    // and on one out of range, and both end in the catch.
    double seconds = std::stod(args.Get("idle-timeout", "10"));
    context.idle_timeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  } catch (const std::exception&) {
    return Fail("--idle-timeout needs a number of seconds");
  }
  // A returned text means failure. The file is opened before the port is bound, so a bad path ends
  // the program before anyone can connect.
  if (auto error = context.out.Open(args.Get("out"))) return Fail(*error);
  std::string error;
  auto server = TcpServer::Bind(args.Get("listen"), error);
  if (!server) return Fail(error);
  // Printed only once the port is listening, so whoever waits for this line can connect at once.
  server->Announce("listening");
  // The null context means no TLS. The lambda becomes a temporary Handler that lives until Run
  // returns, which it never does, so the reference kept by the threads stays valid.
  server->Run(nullptr, [](ServerStream& stream, std::uint64_t id) {
    sink::ServeConnection(stream, id, context);
  });
}
