// dravo with its metrics endpoint, as an operator runs it: the counters move
// by what happened, a scrape passes promtool, a real Prometheus scrapes it,
// readiness follows Redis, the endpoint holds its limits, and the start
// reports what dravo runs with and what looks wrong.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/dravo_process.h"
#include "support/redis_server.h"
#include "support/servers.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using testing::DravoProcess;
using testing::DravoSettings;
using testing::HttpCall;
using testing::HttpResponse;

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// The connections the endpoint holds at once (kMaxEndpointConnections).
constexpr int kHeldConnections = 16;

// A GET that returns status 0 while nothing listens yet.
HttpResponse Get(int port, const std::string& target) {
  // Any standard exception from the call becomes a default response, so a polling condition sees a
  // wrong status and an empty body and tries again, instead of the exception ending the test.
  try {
    return HttpCall(port, "GET", target, "", {}, 5s);
  } catch (const std::exception&) {
    return {};
  }
}

// The value of one series (name and labels as written) in a scrape; -1 when absent.
double Value(const std::string& scrape, const std::string& series) {
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    // The added space makes the match cover the whole series: a longer name that starts the same
    // way does not pass. The number begins one character after the series, so
    // "dravo_log_posts_in_flight 0" gives 0. An absent series gives -1, so a test that expects 0
    // also proves that the series is exported before anything was counted.
    if (line.rfind(series + " ", 0) == 0)
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  return -1;
}

// Gives each test its own Redis, simulated exchange, log sink and metrics port. They exist before
// the test body starts dravo and outlive it, since dravo is a local of the body. A test starts
// from Settings(), changes what it needs, launches dravo, then polls the endpoint with Get or
// Scraped, because the effects of a start or a request appear some time later.
class OpsEndpoint : public ::testing::Test {
 protected:
  DravoSettings Settings() {
    DravoSettings s;
    s.redis_address = redis_.address();
    s.rest_base_url = sim_.base_url();
    s.api_key = sim_.options().api_key;
    s.secret_key = sim_.options().secret_key;
    s.passphrase = sim_.options().passphrase;
    s.extra_env = {"DRAVO_FluentBitUrl=" + sink_.address(), "DRAVO_SAVECANDLE=true",
                   "DRAVO_METRICS_ADDR=127.0.0.1:" + std::to_string(port_)};
    return s;
  }
  // Each call makes a fresh scrape, so two calls show two moments. A failed scrape has no series
  // and gives -1, which keeps a wait for 0 or 1 from passing while the endpoint is away.
  double Scraped(const std::string& series) { return Value(Get(port_, "/metrics").body, series); }

  // Chosen before dravo starts, because the settings must name the port and the test must know
  // where to ask.
  int port_ = testing::FreeLoopbackPort();
  testing::RedisServer redis_;
  testing::SimExchange sim_;
  testing::LogSink sink_;
};

TEST_F(OpsEndpoint, CountersMoveByWhatARequestDoesAndTheScrapePassesPromtool) {
  // The two instruments on the watch list account for the two ticker posts in the total of 62
  // further down.
  redis_.Cli({"ZADD", "tickersList|sortedSet", "1", "BTC-USDT", "2", "ETH-USDT"});
  DravoProcess dravo(Settings());
  ASSERT_TRUE(testing::WaitFor([&] { return Get(port_, "/healthz").status == 200; }, 10s))
      << dravo.Stderr();
  EXPECT_EQ(Get(port_, "/healthz").body, "ok\n");
  // Ready once the first ticker snapshot has gone through.
  ASSERT_TRUE(testing::WaitFor([&] { return Get(port_, "/readyz").status == 200; }, 15s))
      << Get(port_, "/readyz").body;
  EXPECT_EQ(Get(port_, "/readyz").body, "ready\n");
  EXPECT_EQ(Scraped("dravo_ticker_snapshots_total{outcome=\"done\"}"), 1);
  EXPECT_EQ(Scraped("dravo_ticker_snapshots_total{outcome=\"failed\"}"), 0);

  // A slow answer holds the request open in the backlog until its rows are through.
  testing::SimFault slow;
  slow.mode = "delay";
  slow.path = "/api/v5/market/candles";
  // Without the delay the request could open and end between two polls, and the wait for a backlog
  // of 1 would time out.
  slow.ms = 1500;
  slow.count = 1;
  sim_.AddFault(slow);
  // The limit of 60 is the source of the row counts below: 60 posted, 60 stored, none refused.
  redis_.Cli({"LPUSH", "restQueue", R"({"InstId":"BTC-USDT","Bar":"15m","Limit":"60"})"});
  ASSERT_TRUE(testing::WaitFor([&] { return Scraped("dravo_candle_backlog_open") == 1; }, 5s));
  EXPECT_EQ(Scraped("dravo_candle_requests_ended_total"), 0);
  ASSERT_TRUE(
      testing::WaitFor([&] { return Scraped("dravo_candle_requests_ended_total") == 1; }, 15s))
      << dravo.Stdout();
  // It leaves the backlog once Redis has taken it off the processing list.
  EXPECT_TRUE(testing::WaitFor([&] { return Scraped("dravo_candle_backlog_open") == 0; }, 5s));
  // One scrape is kept for the checks that follow, so their values belong to the same moment, and
  // the same text goes to promtool later. It is taken after the backlog is back at 0, when the
  // request's counters have settled.
  const std::string scrape = Get(port_, "/metrics").body;
  EXPECT_EQ(Value(scrape, "dravo_candle_requests_taken_total"), 1);
  EXPECT_EQ(Value(scrape, "dravo_candle_requests_failed_total{cause=\"fetch\"}"), 0);
  EXPECT_EQ(Value(scrape, "dravo_candle_rows_posted_total"), 60);
  EXPECT_EQ(Value(scrape, "dravo_candle_rows_stored_total"), 60);
  EXPECT_EQ(Value(scrape, "dravo_candle_rows_refused_total"), 0);
  EXPECT_EQ(Value(scrape,
                  "dravo_exchange_request_duration_seconds_count{endpoint=\"/api/v5/"
                  "market/candles\"}"),
            1);
  EXPECT_EQ(Value(scrape,
                  "dravo_exchange_request_duration_seconds_count{endpoint=\"/api/v5/"
                  "public/time\"}"),
            1);
  EXPECT_EQ(Value(scrape, "dravo_redis_command_errors_total{command=\"SET\"}"), 0);
  EXPECT_GT(Value(scrape, "process_resident_memory_bytes"), 1e6);
  // More than the three standard streams must be open, as dravo also holds sockets.
  EXPECT_GT(Value(scrape, "process_open_fds"), 3);
  // Two tickers and 60 candles go to the collector: every post has its answer.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return Scraped("dravo_log_posts_answered_total{class=\"2xx\"}") == 62; }, 10s));
  // Checked only after all 62 answers are in: from then on the number sent has to agree and
  // nothing can be in flight, whereas an earlier look would depend on timing.
  EXPECT_EQ(Scraped("dravo_log_posts_sent_total"), 62);
  EXPECT_EQ(Scraped("dravo_log_posts_in_flight"), 0);
  // The queue's length is sampled on a timer, at once at the start.
  EXPECT_EQ(Value(scrape, "dravo_rest_queue_length"), 0);

  const std::string file = testing::MakeTempDir() + "/scrape.txt";
  testing::WriteFile(file, scrape);
  const testing::ProgramResult lint =
      testing::RunProgram({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + file});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  // promtool reports style remarks as text, so the output must be empty as well as the status 0.
  EXPECT_EQ(lint.out + lint.err, "") << scrape;
}

// What an earlier run left in the processing list counts as recovered from this instance
// itself; the list's length is a gauge, and so is whether Redis answers.
TEST_F(OpsEndpoint, RequestsRecoveredAtStartCountAsSelf) {
  for (int i = 0; i < 4; ++i) {
    redis_.Cli(
        {"LPUSH", "restQueue|processing|me",
         R"({"InstId":"BTC-USDT","Bar":"15m","Limit":"1","After":)" + std::to_string(i) + "}"});
  }
  DravoSettings settings = Settings();
  settings.extra_env.push_back("DRAVO_INSTANCE=me");
  settings.extra_env.push_back("DRAVO_LEADER=always");
  DravoProcess dravo(settings);
  ASSERT_TRUE(testing::WaitFor(
      [&] { return Scraped("dravo_requests_recovered_total{from=\"self\"}") == 4; }, 10s))
      << dravo.Stderr();
  EXPECT_EQ(Scraped("dravo_requests_recovered_total{from=\"dead_instance\"}"), 0);
  EXPECT_EQ(Scraped("dravo_redis_up"), 1);
  ASSERT_TRUE(
      testing::WaitFor([&] { return Scraped("dravo_candle_requests_ended_total") == 4; }, 15s));
  // Sampled at the start: the list still held the four then, or was already empty.
  const double own = Scraped("dravo_processing_list_length");
  EXPECT_TRUE(own == 0 || own == 4) << own;
  const std::string info = Get(port_, "/metrics").body;
  EXPECT_NE(info.find("dravo_build_info{branch=\"test-branch\",commit=\"0123abc\",version=\""),
            std::string::npos)
      << info;
}

TEST_F(OpsEndpoint, APrometheusServerScrapesIt) {
  DravoProcess dravo(Settings());
  ASSERT_TRUE(testing::WaitFor([&] { return Get(port_, "/healthz").status == 200; }, 10s));
  const std::string dir = testing::MakeTempDir();
  // Prometheus scrapes once a minute by default, longer than the 30 s this test waits for a first
  // sample, hence the interval of 1 s.
  testing::WriteFile(dir + "/prometheus.yml",
                     "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                     "scrape_configs:\n  - job_name: dravo\n    static_configs:\n"
                     "      - targets: ['127.0.0.1:" +
                         std::to_string(port_) + "']\n");
  const int web = testing::FreeLoopbackPort();
  testing::ChildProcess prometheus(
      {"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
       "--storage.tsdb.path=" + dir + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(web)},
      {}, dir + "/out", dir + "/err");
  // The encoded query is up{job="dravo"}. Prometheus sets this series itself: 1 after a scrape
  // that succeeded, 0 after one that failed.
  const std::string query = "/api/v1/query?query=up%7Bjob%3D%22dravo%22%7D";
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        // Before the first scrape the result list is empty and has no "value" at all. A good
        // scrape gives a pair of time and text such as [1700000000.5,"1"], so the second search
        // tells up from down.
        return Get(web, query).body.find(R"("value":[)") != std::string::npos &&
               Get(web, query).body.find(R"(,"1"]})") != std::string::npos;
      },
      30s))
      << Get(web, query).body << testing::ReadFile(dir + "/err");
  // The series it stored are dravo's own.
  const std::string info = Get(web, "/api/v1/query?query=dravo_build_info").body;
  // Prometheus adds the job label to what it stores, so finding it here means the query returned a
  // series and not an empty result.
  EXPECT_NE(info.find(R"("job":"dravo")"), std::string::npos) << info;
}

TEST_F(OpsEndpoint, NotReadyWhileRedisIsDownWithAOneLineReason) {
  // Redis goes down before dravo starts, so dravo has to come up and serve its endpoint without
  // ever having reached it.
  redis_.Stop();
  DravoProcess dravo(Settings());
  ASSERT_TRUE(testing::WaitFor([&] { return Get(port_, "/readyz").status == 503; }, 10s));
  const std::string reason = Get(port_, "/readyz").body;
  EXPECT_EQ(reason.rfind("redis does not answer: ", 0), 0u) << reason;
  // The first newline must be the last character, which makes the body exactly one line.
  EXPECT_EQ(reason.find('\n'), reason.size() - 1) << reason;
  // Health says only that the process serves, so it stays 200 while readiness is 503.
  EXPECT_EQ(Get(port_, "/healthz").status, 200);
  ASSERT_TRUE(testing::WaitFor(
      [&] { return dravo.Stderr().find("level=warning msg=\"Redis at ") != std::string::npos; },
      10s));
  EXPECT_TRUE(testing::WaitFor(
      [&] { return Scraped("dravo_redis_command_errors_total{command=\"ZRANGE\"}") > 0; }, 10s));
  EXPECT_GE(Scraped("dravo_redis_command_errors_total{command=\"PING\"}"), 1);
}

TEST_F(OpsEndpoint, ARefusedKeyFailsTheCallsAndKeepsItUnready) {
  DravoSettings settings = Settings();
  settings.secret_key = "not-the-secret-key";
  DravoProcess dravo(settings);
  ASSERT_TRUE(testing::WaitFor(
      [&] { return Scraped("dravo_ticker_snapshots_total{outcome=\"failed\"}") == 1; }, 10s))
      << dravo.Stdout();
  EXPECT_EQ(Scraped("dravo_ticker_snapshots_total{outcome=\"done\"}"), 0);
  // Refused with the exchange's code for a wrong signature.
  for (const char* endpoint : {"/api/v5/public/time", "/api/v5/market/tickers"}) {
    EXPECT_EQ(Scraped("dravo_exchange_requests_failed_total{code=\"50113\",endpoint=\"" +
                      std::string(endpoint) + "\"}"),
              1)
        << endpoint;
  }
  const HttpResponse ready = Get(port_, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "no good ticker snapshot yet\n");
}

TEST_F(OpsEndpoint, HoldsItsLimits) {
  DravoProcess dravo(Settings());
  ASSERT_TRUE(testing::WaitFor([&] { return Get(port_, "/healthz").status == 200; }, 10s));
  EXPECT_EQ(Get(port_, "/nothing").status, 404);
  EXPECT_EQ(testing::HttpCall(port_, "POST", "/metrics", "x").status, 405);

  // A request head beyond the limit gets no answer; the connection is closed.
  testing::LoopbackConnection big(port_);
  big.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(10000, 'a') + "\r\n\r\n");
  big.ReadUntil([](const std::string&) { return false; }, 5s);
  EXPECT_TRUE(big.closed());
  EXPECT_EQ(big.received(), "");

  // A head dribbled in is cut off soon: the peer holds its slot for a moment only.
  testing::LoopbackConnection dribbler(port_);
  const auto began = std::chrono::steady_clock::now();
  dribbler.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  dribbler.ReadUntil([](const std::string&) { return false; }, 15s);
  EXPECT_TRUE(dribbler.closed());
  EXPECT_EQ(dribbler.received(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);

  // Two scrapers and two probes on kept connections are all served, each
  // again on its own connection.
  const std::string ask = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  auto answered = [](testing::LoopbackConnection& c, size_t answers) {
    auto count = [](const std::string& text) {
      size_t n = 0;
      for (size_t at = text.find("ok\n"); at != std::string::npos; at = text.find("ok\n", at + 1))
        ++n;
      return n;
    };
    return count(c.ReadUntil([&](const std::string& got) { return count(got) >= answers; }, 5s)) ==
           answers;
  };
  std::vector<std::unique_ptr<testing::LoopbackConnection>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<testing::LoopbackConnection>(port_));
    ASSERT_TRUE(kept.back()->Send(ask));
    EXPECT_TRUE(answered(*kept.back(), 1)) << i;
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    ASSERT_TRUE(kept[i]->Send(ask));
    EXPECT_TRUE(answered(*kept[i], 2)) << i << " was closed: " << kept[i]->closed();
  }
  kept.clear();

  // Far more idle connections than it holds: the oldest make room for the
  // newest, the descriptors stay bounded and a probe is answered at once.
  const double fds = Scraped("process_open_fds");
  std::vector<std::unique_ptr<testing::LoopbackConnection>> idle;
  for (int i = 0; i < 3 * kHeldConnections; ++i) {
    idle.push_back(std::make_unique<testing::LoopbackConnection>(port_));
  }
  EXPECT_EQ(testing::HttpCall(port_, "GET", "/healthz", "", {}, 3s).status, 200);
  EXPECT_LE(Scraped("process_open_fds"), fds + kHeldConnections);
  size_t closed = 0;
  for (auto& c : idle) {
    c->ReadFor(10ms);
    closed += c->closed() ? 1 : 0;
  }
  EXPECT_GE(closed, idle.size() - kHeldConnections);
}

// Slow senders that reconnect as soon as they are dropped never keep the
// health checks from their answers.
TEST_F(OpsEndpoint, HealthChecksAnswerBesideSlowClients) {
  DravoProcess dravo(Settings());
  ASSERT_TRUE(testing::WaitFor([&] { return Get(port_, "/healthz").status == 200; }, 10s));
  std::atomic<bool> done{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back([&] {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!done && std::chrono::steady_clock::now() < deadline) {
        testing::LoopbackConnection c(port_);
        // One byte of a head every 100 ms until it is dropped.
        const std::string head = "GET /metrics HTTP/1.1\r\nHost: slow\r\nX-Slow: yes\r\n";
        for (size_t at = 0; !done && !c.closed(); at = (at + 1) % head.size()) {
          if (!c.Send(head.substr(at, 1))) break;
          c.ReadFor(100ms);
        }
      }
    });
  }
  std::vector<int> statuses;
  for (int i = 0; i < 10; ++i) {
    statuses.push_back(
        testing::HttpCall(port_, "GET", i % 2 ? "/healthz" : "/readyz", "", {}, 3s).status);
    std::this_thread::sleep_for(300ms);  // spread over the slow clients' reconnections
  }
  done = true;
  for (auto& t : slow) t.join();
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_TRUE(statuses[i] == 200 || (i % 2 == 0 && statuses[i] == 503))
        << i << ": " << statuses[i];
  }
}

TEST_F(OpsEndpoint, StartLineAndWarnings) {
  struct Case {
    const char* what;
    std::vector<std::string> env;  // added to the settings' environment
    std::string secret_key;        // empty: the right one
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a wrong secret key and no collector address",
       {"DRAVO_FluentBitUrl=", "DRAVO_METRICS_ADDR=", "DRAVO_INSTANCE=collector-7"},
       "a-wrong-secret-key",
       {"level=info msg=\"dravo ",
        " starting: env=demoEnv instance=collector-7 leader=lease "
        "config={dir}/configs/basicConfig.json redis=" +
            redis_.address() + " redis-db=0 redis-user=(none) exchange=" + sim_.base_url() +
            " collector=(none) candle-storage=on metrics=off\"",
        "level=warning msg=\"DRAVO_FluentBitUrl is unset or empty: ", "with code 50113 ",
        "the API key, secret key or passphrase in the configuration is wrong\""}},
      {"an environment without a section and a collector address with a path",
       {"APP_ENV=demoEnvv", "DRAVO_FluentBitUrl=" + sink_.address() + "/x"},
       "",
       {" starting: env=demoEnvv instance=" + HostName() + " leader=always config={dir}/configs/",
        "level=warning msg=\"APP_ENV is \\\"demoEnvv\\\" but {dir}/configs/basicConfig.json has "
        "no section \\\"demoEnvv\\\"",
        "level=warning msg=\"DRAVO_FluentBitUrl is not a plain host[:port]: it holds a path"}},
  };
  for (const Case& c : cases) {
    DravoSettings settings = Settings();
    if (!c.secret_key.empty()) settings.secret_key = c.secret_key;
    settings.extra_env.insert(settings.extra_env.end(), c.env.begin(), c.env.end());
    DravoProcess dravo(settings);
    ASSERT_TRUE(dravo.WaitForOutput("LoopRestTicker\n", 10s)) << c.what;
    for (std::string text : c.expected) {
      // The configuration's path is shown absolute: the process's folder is its start.
      if (const size_t at = text.find("{dir}"); at != std::string::npos) {
        text.replace(at, 5, dravo.dir());
      }
      EXPECT_TRUE(
          testing::WaitFor([&] { return dravo.Stderr().find(text) != std::string::npos; }, 5s))
          << c.what << ": " << text << "\n"
          << dravo.Stderr();
    }
  }
}

TEST_F(OpsEndpoint, VersionAndHelpReadNothingAndConnectNowhere) {
  const std::string dir = testing::MakeTempDir();  // no configuration here
  // Reads Redis's own count of accepted connections. The 27 skips the length of the searched
  // label, colon included, so the conversion starts at the digits.
  auto connections = [&] {
    const std::string info = redis_.Cli({"INFO", "stats"});
    const size_t at = info.find("total_connections_received:");
    return std::atoll(info.c_str() + at + 27);
  };
  // This INFO call is already counted in its own answer. The call at the end adds one more, so
  // before + 1 means that dravo added none.
  const long long before = connections();
  for (const char* arg : {"--version", "-V", "--help", "-h"}) {
    const std::string out = dir + "/out" + arg, err = dir + "/err" + arg;
    // The flag comes second, after another argument, so it must be found in any position. Redis
    // and the metrics address are real, so a run that used them would show up in the connection
    // count.
    testing::ChildProcess dravo({testing::BinPath("dravo"), "ignored", arg},
                                {"REDIS_URL=" + redis_.address(), "APP_ENV=demoEnv",
                                 "DRAVO_METRICS_ADDR=127.0.0.1:" + std::to_string(port_)},
                                out, err, dir);
    EXPECT_EQ(dravo.Wait(5s), 0) << arg;
    const std::string text = testing::ReadFile(out);
    // Picks out -V by its second character and --version by its third. For -h the third character
    // is the terminating zero, so it falls to the usage branch with --help.
    if (arg[1] == 'V' || arg[2] == 'v') {
      EXPECT_EQ(text.rfind("dravo ", 0), 0u) << text;
      EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    } else {
      EXPECT_EQ(text.rfind("Usage: dravo", 0), 0u) << text;
      EXPECT_NE(text.find("DRAVO_METRICS_ADDR"), std::string::npos);
    }
    EXPECT_EQ(testing::ReadFile(err), "") << arg;
  }
  // Only the two INFO connections of this test reached Redis.
  EXPECT_EQ(connections(), before + 1);
}

TEST_F(OpsEndpoint, ABadOrBusyMetricsAddressStopsTheStart) {
  // Three ways to be unusable: no port, a port above 65535, and a port that another server holds.
  for (const std::string& address :
       {std::string("localhost"), std::string("127.0.0.1:99999"),
        "127.0.0.1:" + std::to_string(sim_.port())}) {  // sim-exchange listens there
    const std::string dir = testing::MakeTempDir();
    testing::ChildProcess dravo({testing::BinPath("dravo")},
                                {"DRAVO_METRICS_ADDR=" + address, "REDIS_URL=" + redis_.address()},
                                dir + "/out", dir + "/err", dir);
    // A run that could not be launched would give 126 or 127, and one still running after 5 s a
    // negative value, so 1 can only be dravo's own exit.
    EXPECT_EQ(dravo.Wait(5s), 1) << address;
    const std::string err = testing::ReadFile(dir + "/err");
    EXPECT_NE(err.find("level=error msg=\"DRAVO_METRICS_ADDR: "), std::string::npos) << err;
    EXPECT_EQ(testing::ReadFile(dir + "/out"), "") << address;
  }
}

}  // namespace
}  // namespace dravo
