// The texts of --version and --help.
#include "app/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "dravo_version.h"
#include "logship/logger.h"

namespace dravo::app {

// Returned by value on each call; the one use in this file is the --help branch of
// AnswerCommandLine. Defaults and ranges in the text, such as 1000 for the backlog or 256 to
// 1048576 for a request, are typed in by hand, so a change where a setting is read has to be
// repeated here.
std::string HelpText() {
  // In a raw string, quotes and line breaks stand as typed, and the text ends at the first closing
  // parenthesis directly followed by a double quote. Wording such as "always") is fine because the
  // quote comes first; the reverse order would cut the text short. The closing delimiter sits on
  // its own line, so the output ends with a newline.
  return R"(Usage: dravo [--help | --version]

dravo collects market data from the OKX v5 REST API: it takes the spot
tickers every minute, queues and fetches candles for the instruments on the
watch list, posts every record to a Fluent Bit HTTP input and stores the
candles in Redis. It runs until it is stopped. Diagnostic lines go to
standard output; warnings and errors to standard error.

Options (any other argument is ignored):
  -h, --help     print this text and exit
  -V, --version  print the version and exit

Environment:
  APP_ENV              section of the configuration file to use, e.g. demoEnv;
                       exactly demoEnv also selects simulated trading and the
                       -demoEnv channel names
  gitBranchName        build identifier printed at start
  gitCommitID          build identifier printed at start
  REDIS_URL            Redis address host:port, or redis://[user:password@]host
                       [:port][/db] (rediss:// for TLS); overrides the
                       configured one; an address that does not read stops
                       the start
  DRAVO_REDIS_CA_FILE  PEM bundle that a TLS Redis server's certificate must
                       chain to (default: SSL_CERT_FILE, else the system's)
  DRAVO_REDIS_CERT_FILE, DRAVO_REDIS_KEY_FILE
                       client certificate and its key (PEM) for a TLS Redis
                       server that asks for one; both or neither
  DRAVO_REDIS_SENTINELS
                       sentinels host:port[,host:port...]: the Redis master is
                       the one they name, followed across fail-overs; the
                       address's password, user and database still apply
  DRAVO_REDIS_MASTER   the master group's name the sentinels know (required
                       with DRAVO_REDIS_SENTINELS)
  DRAVO_REDIS_SENTINEL_PASSWORD
                       password of the sentinels, when they require one
  DRAVO_REDIS_SENTINEL_TLS
                       "on" or "off": TLS to the sentinels (default: as the
                       Redis address, on for rediss://)
  DRAVO_SAVECANDLE     exactly "true" stores and publishes candles (read for
                       every candle)
  DRAVO_FluentBitUrl   log collector address host[:port], no scheme (read for
                       every post)
  DRAVO_METRICS_ADDR   host:port to serve /metrics, /healthz and /readyz on,
                       e.g. 127.0.0.1:9464; unset: no endpoint
  DRAVO_INSTANCE       this instance's name, stable across restarts: names its
                       processing list (default: the host name); when set, the
                       ticker loop and the schedulers run only while this
                       instance holds the leadership lease
  DRAVO_QUEUE_BACKLOG  most candle requests taken and not yet ended (default 1000)
  DRAVO_MAX_REQUEST_BYTES
                       the longest restQueue element taken as a request, 256 to
                       1048576 (default 65536); a longer one is moved, unread,
                       to restQueue|refused
  DRAVO_STOP_SECONDS   on SIGTERM or SIGINT, how long to let requests and posts
                       finish before the rest goes back to restQueue, 0 to
                       3600 (default 10); requests are taken only while
                       their rows could be posted in that time
  DRAVO_FETCH_RATE     candle fetches per second at most (default 15, within the
                       exchange's published limit); 0: not paced
  DRAVO_LEASE_SECONDS  leadership lease among instances, 1 to 3600 (default 15)
  DRAVO_LEADER         "always": run the ticker loop and the schedulers without
                       taking the lease; "lease": only while holding it
                       (default: "lease" when DRAVO_INSTANCE is set, else
                       "always")
  SSL_CERT_FILE        CA bundle to trust instead of the system's
  http_proxy, https_proxy, no_proxy (and their upper-case forms)
                       proxies for the HTTP clients
  TZ                   time zone of the times on standard error
  JOURNAL_STREAM       set by systemd; when it names standard error, every
                       line there begins with its syslog priority (<3> error,
                       <4> warning, <6> info), which the journal files it by

Files:
  /app/json/basicConfig.json   configuration, one section per environment;
  configs/basicConfig.json     read instead when the first cannot be read
                               (relative to the working directory); keep it
                               mode 0600: it holds the API secret
  /etc/ssl/certs/              the system's CA certificates
  /proc/self/stat, /proc/self/fd, /proc/stat   for the process_* metrics
)";
}

namespace {

// The text is the whole answer: one that did not reach standard output (a
// full disk, a reader that went away) is a failure, not a success.
int Answered() {
  // The callers ignore what printf and fputs return, so failures are caught here. The flush pushes
  // out what is still buffered; ferror also catches a write that failed earlier, when the buffer
  // filled midway and the last flush had nothing left to complain about.
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
  logship::DefaultLogger().Error(std::string("writing to standard output failed: ") +
                                 std::strerror(errno));
  // main returns this as the exit status, so a script that captures the output can tell a lost
  // answer from a delivered one.
  return 1;
}

}  // namespace

// main tests whether the optional holds a value, not the value itself: a successful --help gives
// 0, which still means exit now. Only an empty result lets the start go on.
std::optional<int> AnswerCommandLine(int argc, char** argv) {
  // Starts at 1 to skip the program name. The first argument that matches decides: with "-x --help
  // -V" the help is printed and -V is never looked at.
  for (int i = 1; i < argc; ++i) {
    // As a string_view, the == below compares characters; on plain char pointers it would compare
    // addresses.
    const std::string_view arg = argv[i];
    // The whole argument must match, case included: "-v" or "--version=1" is passed over like an
    // unknown one.
    if (arg == "--version" || arg == "-V") {
      std::printf("dravo %s\n", kDravoVersion);
      return Answered();
    }
    if (arg == "--help" || arg == "-h") {
      // fputs writes the text as it is, so a percent sign added to the help is not taken for a
      // format. The temporary string lives until the end of this statement, which keeps c_str()
      // valid for the call.
      std::fputs(HelpText().c_str(), stdout);
      return Answered();
    }
  }
  // Also reached with a mistyped option: "--hepl" starts the service.
  return std::nullopt;
}

}  // namespace dravo::app
