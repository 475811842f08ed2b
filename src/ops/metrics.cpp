// The series behind metrics.h: made once, with every label value known in
// advance, so that each bump is a plain atomic add through a kept pointer.
#include "ops/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dravo_version.h"
#include "ops/process_metrics.h"
#include "ops/registry.h"

namespace dravo::ops {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

// The commands the system sends; others get a series at their first error.
constexpr std::array kKnownCommands = {"PING",   "ZRANGE", "LPUSH",    "BLMOVE", "LMOVE", "LREM",
                                       "LRANGE", "SET",    "GETSET",   "EXPIRE", "ZADD",  "PUBLISH",
                                       "LLEN",   "EVAL",   "SMEMBERS", "CLIENT"};

// The position is the numeric value of Endpoint, so this array, the enum and exchange_duration
// must keep the same order and length. EndpointOf compares with the same first three paths; slot
// 3, "other", takes every path it does not know, which keeps unexpected paths out of the label
// values.
const char* const kEndpoints[] = {"/api/v5/public/time", "/api/v5/market/tickers",
                                  "/api/v5/market/candles", "other"};

// Series whose label values come from outside are capped at this many.
constexpr size_t kMaxLabelValues = 64;

// Exchange latencies run from a few milliseconds on a near exchange up to the
// 150 s bound of a signed call.
const Histogram::BucketBoundaries kLatencyBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                     1,     2.5,  5,     10,   30,  60,   150};

// The registry owns the metrics and the raw pointers only borrow them, so they stay valid as long
// as the registry does. Counters and gauges may be bumped from several threads, but the three
// vectors are searched and grown without a lock: calls that reach RedisErrors, ExchangeFailures or
// LastFetch must not overlap with another call to the same one.
struct Series {
  prometheus::Registry registry;

  Counter* ticker_done;
  Counter* ticker_failed;
  Gauge* ticker_last_good;
  // The same moment as the gauge above, kept as whole nanoseconds because a double holding
  // present-day Unix seconds resolves only about a quarter of a microsecond. 0 means that there
  // was no good snapshot yet.
  std::atomic<int64_t> ticker_last_good_ns{0};

  Counter* requests_taken;
  Counter* requests_ended;
  // Indexed by the value of RequestFailure; a new cause needs a larger array and its own Add in
  // the constructor, or CandleRequestFailed would read a slot without a series.
  std::array<Counter*, 3> requests_failed;

  Counter* rows_posted;
  Counter* rows_stored;
  Counter* rows_refused;

  Counter* posts_sent;
  std::array<Counter*, 6> posts_answered;  // 1xx..5xx, then any other status
  Counter* posts_failed;
  Gauge* posts_in_flight;

  // Kept beside its series because a command outside kKnownCommands gets its counter only when it
  // first fails.
  prometheus::Family<Counter>* redis_errors_family;
  std::vector<std::pair<std::string, Counter*>> redis_errors;

  std::array<Histogram*, 4> exchange_duration;
  prometheus::Family<Counter>* exchange_failed_family;
  // endpoint slot, code -> series; bounded, see ExchangeFailures.
  std::vector<std::pair<std::pair<size_t, std::string>, Counter*>> exchange_failed;
  prometheus::Family<Gauge>* last_fetch_family;
  std::vector<std::pair<std::string, Gauge*>> last_fetch;  // by bar; bounded

  Gauge* rest_queue_length;
  Gauge* open_backlog;

  Gauge* leading;
  // The opposite of the leading gauge once SetLeading has run. Before that the two differ on
  // purpose of their defaults: the gauge shows 0, yet Following() is false, so an instance that
  // has not decided yet does not count as a follower.
  std::atomic<bool> following{false};
  Counter* leadership_changes;

  // What an operator watches beside the work: recovered requests by where
  // they came from, the own processing list, whether Redis answers.
  std::array<Counter*, 2> requests_recovered;
  Gauge* processing_list_length;
  Gauge* redis_up;

  // Registers each family once and resolves the series known in advance, so that they show up as 0
  // from the first scrape and a first increment is visible as a change. A family pointer has to be
  // set before the lookup that uses it runs, as with redis_errors_family and RedisErrors.
  Series() {
    auto& snapshots = BuildCounter()
                          .Name("dravo_ticker_snapshots_total")
                          .Help("Ticker snapshots taken, by outcome.")
                          .Register(registry);
    ticker_done = &snapshots.Add({{"outcome", "done"}});
    ticker_failed = &snapshots.Add({{"outcome", "failed"}});
    ticker_last_good = &BuildGauge()
                            .Name("dravo_ticker_last_good_snapshot_timestamp_seconds")
                            .Help("Unix time of the last good ticker snapshot; 0 before the first.")
                            .Register(registry)
                            .Add({});

    requests_taken =
        &Single("dravo_candle_requests_taken_total", "Candle requests taken from restQueue.");
    requests_ended = &Single("dravo_candle_requests_ended_total",
                             "Candle requests that went through to their last row.");
    auto& failed = BuildCounter()
                       .Name("dravo_candle_requests_failed_total")
                       .Help("Candle requests given up, by cause.")
                       .Register(registry);
    // Slot and label are tied together through the enum's value rather than by position, so
    // reordering RequestFailure cannot swap the causes.
    requests_failed[static_cast<size_t>(RequestFailure::kRefused)] =
        &failed.Add({{"cause", "refused"}});
    requests_failed[static_cast<size_t>(RequestFailure::kFetch)] =
        &failed.Add({{"cause", "fetch"}});
    requests_failed[static_cast<size_t>(RequestFailure::kExchange)] =
        &failed.Add({{"cause", "exchange"}});

    rows_posted =
        &Single("dravo_candle_rows_posted_total", "Candle rows handed to the log shipper.");
    rows_stored = &Single("dravo_candle_rows_stored_total", "Candle rows stored in Redis.");
    rows_refused = &Single("dravo_candle_rows_refused_total",
                           "Candle rows not stored because their price test failed.");

    posts_sent = &Single("dravo_log_posts_sent_total", "Posts started to the log collector.");
    auto& answered = BuildCounter()
                         .Name("dravo_log_posts_answered_total")
                         .Help("Posts to the log collector that got an answer, by status class.")
                         .Register(registry);
    // The order must match the slot that LogPostAnswered computes: the hundreds digit less one,
    // then the catch-all at the end.
    const char* classes[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};
    for (size_t i = 0; i < posts_answered.size(); ++i) {
      posts_answered[i] = &answered.Add({{"class", classes[i]}});
    }
    posts_failed =
        &Single("dravo_log_posts_failed_total", "Posts to the log collector that got no answer.");
    posts_in_flight = &BuildGauge()
                           .Name("dravo_log_posts_in_flight")
                           .Help("Posts to the log collector waiting for their answer.")
                           .Register(registry)
                           .Add({});

    redis_errors_family =
        &BuildCounter()
             .Name("dravo_redis_command_errors_total")
             .Help("Redis commands that failed or got an error reply, by command.")
             .Register(registry);
    // Goes through the same lookup as a failure at run time, which fills redis_errors as well, so
    // a later error of one of these commands finds its counter and adds nothing.
    for (const char* command : kKnownCommands) RedisErrors(command);

    auto& durations =
        BuildHistogram()
            .Name("dravo_exchange_request_duration_seconds")
            .Help("Calls to the exchange by endpoint: time until the answer or the failure.")
            .Register(registry);
    // Starts without a series, since the codes are known only once a call fails; ExchangeFailures
    // adds them.
    exchange_failed_family =
        &BuildCounter()
             .Name("dravo_exchange_requests_failed_total")
             .Help(
                 "Calls to the exchange that failed, by endpoint and code: the exchange's "
                 "code, http_<status> when the answer carried none, transport when no answer "
                 "came.")
             .Register(registry);
    for (size_t i = 0; i < exchange_duration.size(); ++i) {
      exchange_duration[i] = &durations.Add({{"endpoint", kEndpoints[i]}}, kLatencyBuckets);
    }
    // A bar has no series until a fetch of it brought rows, so a bar that never did is absent from
    // the scrape instead of showing the year 1970.
    last_fetch_family = &BuildGauge()
                             .Name("dravo_candle_last_fetch_timestamp_seconds")
                             .Help("Unix time of the last candle fetch that brought rows, by bar.")
                             .Register(registry);

    rest_queue_length = &BuildGauge()
                             .Name("dravo_rest_queue_length")
                             .Help("Length of the Redis list restQueue, sampled on a timer.")
                             .Register(registry)
                             .Add({});
    open_backlog = &BuildGauge()
                        .Name("dravo_candle_backlog_open")
                        .Help("Candle requests taken and not yet finished.")
                        .Register(registry)
                        .Add({});
    leading = &BuildGauge()
                   .Name("dravo_leader")
                   .Help("1 while this instance runs the ticker loop and the schedulers, else 0.")
                   .Register(registry)
                   .Add({});
    leadership_changes =
        &Single("dravo_leadership_changes_total", "Times this instance began or stopped leading.");
    AddOperatorSeries();
  }

  void AddOperatorSeries() {
    auto& recovered = BuildCounter()
                          .Name("dravo_requests_recovered_total")
                          .Help(
                              "Requests moved back onto restQueue, by the list they came from: "
                              "this instance's own (self) or a dead instance's.")
                          .Register(registry);
    requests_recovered[static_cast<size_t>(RecoveredFrom::kSelf)] =
        &recovered.Add({{"from", "self"}});
    requests_recovered[static_cast<size_t>(RecoveredFrom::kDeadInstance)] =
        &recovered.Add({{"from", "dead_instance"}});
    processing_list_length =
        &BuildGauge()
             .Name("dravo_processing_list_length")
             .Help("Length of this instance's processing list in Redis, sampled on a timer.")
             .Register(registry)
             .Add({});
    redis_up = &BuildGauge()
                    .Name("dravo_redis_up")
                    .Help("1 while Redis answers this process's commands, else 0.")
                    .Register(registry)
                    .Add({});
    // The build identifiers are the ones printed at start.
    BuildGauge()
        .Name("dravo_build_info")
        .Help("The running version and its build identifiers, as labels; always 1.")
        .Register(registry)
        .Add({{"version", kDravoVersion},
              {"branch", EnvText("gitBranchName")},
              {"commit", EnvText("gitCommitID")}})
        .Set(1);
  }

  // A null pointer must not reach the std::string constructor, so an unset variable becomes an
  // empty label value. The text is copied, which keeps the label independent of later changes to
  // the environment.
  static std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
  }

  // Only for families without labels: the family itself is not handed back, so no further series
  // can be added through the result.
  Counter& Single(const char* name, const char* help) {
    return BuildCounter().Name(name).Help(help).Register(registry).Add({});
  }

  // The codes come from outside: past kMaxLabelValues series per family the
  // rest share the value "other", so a broken exchange cannot grow the scrape.
  Counter* ExchangeFailures(size_t endpoint, std::string_view code) {
    // The count runs over all endpoints together, not per endpoint. With 64 series made, each of
    // the four endpoints can still add its own "other", so the family ends at 68 series at most.
    if (exchange_failed.size() >= kMaxLabelValues) code = "other";
    for (auto& [key, counter] : exchange_failed) {
      // Endpoint and code form the key together: the same code from two endpoints gives two
      // counters.
      if (key.first == endpoint && key.second == code) return counter;
    }
    Counter* counter = &exchange_failed_family->Add(
        {{"endpoint", kEndpoints[endpoint]}, {"code", std::string(code)}});
    // The key owns a copy of the code, because the caller's view may end with the answer it was
    // cut from.
    exchange_failed.push_back({{endpoint, std::string(code)}, counter});
    return counter;
  }

  // Bounded like ExchangeFailures, but with the bar as the only label: 64 series and then one
  // "other", 65 in all. The search is linear, which is cheap at this size.
  Gauge* LastFetch(std::string_view bar) {
    if (last_fetch.size() >= kMaxLabelValues) bar = "other";
    for (auto& [name, gauge] : last_fetch) {
      if (name == bar) return gauge;
    }
    Gauge* gauge = &last_fetch_family->Add({{"bar", std::string(bar)}});
    last_fetch.emplace_back(std::string(bar), gauge);
    return gauge;
  }

  // Unlike the two lookups above this one has no cap, and every new name adds a series for good.
  // Callers must therefore pass names from a fixed set, never text that comes from data.
  Counter* RedisErrors(std::string_view command) {
    for (auto& [name, counter] : redis_errors) {
      if (name == command) return counter;
    }
    Counter* counter = &redis_errors_family->Add({{"command", std::string(command)}});
    redis_errors.emplace_back(std::string(command), counter);
    return counter;
  }
};

// The first call builds and registers everything, and the language makes that initialisation
// happen once even if threads race for it. The object is never destroyed, so code that still runs
// while other statics are torn down at exit can go on counting.
Series& S() {
  static Series* series = new Series();  // lives as long as the process
  return *series;
}

}  // namespace

// One clock reading serves both the nanosecond copy and the gauge, so what LastGoodTickerSnapshot
// returns and what a scrape shows are the same moment.
void TickerSnapshotDone() {
  Series& s = S();
  s.ticker_done->Increment();
  const auto now = std::chrono::system_clock::now();
  s.ticker_last_good_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  s.ticker_last_good->Set(std::chrono::duration<double>(now.time_since_epoch()).count());
}

void TickerSnapshotFailed() { S().ticker_failed->Increment(); }

std::optional<std::chrono::system_clock::time_point> LastGoodTickerSnapshot() {
  const int64_t ns = S().ticker_last_good_ns.load();
  if (ns == 0) return std::nullopt;
  // The clock's own tick may be coarser than a nanosecond, so the conversion back needs an
  // explicit cast.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

void CandleRequestTaken() { S().requests_taken->Increment(); }
void CandleRequestEnded() { S().requests_ended->Increment(); }
void CandleRequestFailed(RequestFailure cause) {
  S().requests_failed[static_cast<size_t>(cause)]->Increment();
}

void CandleRowPosted() { S().rows_posted->Increment(); }
void CandleRowStored() { S().rows_stored->Increment(); }
void CandleRowRefused() { S().rows_refused->Increment(); }

// Each call must be followed by exactly one LogPostAnswered or LogPostFailed for the same post; a
// missing or doubled end would shift the in-flight gauge for the rest of the process's life.
void LogPostSent() {
  Series& s = S();
  s.posts_sent->Increment();
  s.posts_in_flight->Increment();
}

void LogPostAnswered(long status) {
  Series& s = S();
  const long hundreds = status / 100;
  // Status 204 gives 2 and so slot 1, "2xx"; 404 gives slot 3, "4xx". Anything outside 100 to 599,
  // such as 0 or 600, goes to slot 5, "other", which also keeps the index inside the array.
  const size_t slot = hundreds >= 1 && hundreds <= 5 ? static_cast<size_t>(hundreds - 1) : 5;
  s.posts_answered[slot]->Increment();
  s.posts_in_flight->Decrement();
}

void LogPostFailed() {
  Series& s = S();
  s.posts_failed->Increment();
  s.posts_in_flight->Decrement();
}

// Shares the failed counter with LogPostFailed but leaves the gauge alone: LogPostSent never
// raised it for this post.
void LogPostRefused() { S().posts_failed->Increment(); }

void RedisCommandFailed(std::string_view command) { S().RedisErrors(command)->Increment(); }

// Without a '?' find gives npos and substr keeps the whole path. "/api/v5/market/candles?bar=1m"
// is cut to the path and gives kCandles; the match is exact, so a trailing slash already gives
// kOther.
Endpoint EndpointOf(std::string_view path) {
  path = path.substr(0, path.find('?'));
  if (path == "/api/v5/public/time") return Endpoint::kServerTime;
  if (path == "/api/v5/market/tickers") return Endpoint::kTickers;
  if (path == "/api/v5/market/candles") return Endpoint::kCandles;
  return Endpoint::kOther;
}

void ExchangeCall(Endpoint endpoint, std::chrono::nanoseconds duration,
                  std::string_view failure_code) {
  Series& s = S();
  const auto slot = static_cast<size_t>(endpoint);
  // Observed for failed calls too, so the histogram's count is the number of all calls and the
  // failure counters are a part of it. The buckets are in seconds: 120 ms becomes 0.12 and first
  // counts in the bucket up to 0.25.
  s.exchange_duration[slot]->Observe(std::chrono::duration<double>(duration).count());
  if (!failure_code.empty()) s.ExchangeFailures(slot, failure_code)->Increment();
}

// To be called only when the fetch brought rows; calling it for an empty answer would hide a bar
// that has gone stale.
void CandleFetchBroughtRows(std::string_view bar) {
  S().LastFetch(bar)->Set(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void SetRestQueueLength(int64_t length) { S().rest_queue_length->Set(static_cast<double>(length)); }
void SetOpenBacklog(int64_t open) { S().open_backlog->Set(static_cast<double>(open)); }

// The gauge and the flag are two separate stores, so a reader on another thread may briefly see
// the new value of one and the old value of the other.
void SetLeading(bool leading) {
  Series& s = S();
  s.leading->Set(leading ? 1 : 0);
  s.following.store(!leading);
}
bool Following() { return S().following.load(); }
void LeadershipChanged() { S().leadership_changes->Increment(); }
// Adds a whole batch in one step: three requests moved back raise the counter by 3, and a count of
// 0 leaves it as it was.
void RequestsRecovered(RecoveredFrom from, int64_t count) {
  S().requests_recovered[static_cast<size_t>(from)]->Increment(static_cast<double>(count));
}
void SetProcessingListLength(int64_t length) {
  S().processing_list_length->Set(static_cast<double>(length));
}
void SetRedisUp(bool up) { S().redis_up->Set(up ? 1 : 0); }

prometheus::Registry& Registry() { return S().registry; }

// The process series come first, then the registry's, which are moved because a family carries all
// its samples. Bumps go on while Collect reads, so values in one scrape may be a few events apart,
// for example a post counted as answered against the in-flight gauge.
std::string Scrape() {
  std::vector<prometheus::MetricFamily> families = ProcessMetrics();
  std::vector<prometheus::MetricFamily> ours = Registry().Collect();
  families.insert(families.end(), std::make_move_iterator(ours.begin()),
                  std::make_move_iterator(ours.end()));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace dravo::ops
