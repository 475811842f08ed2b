// The substitute exchange as a client sees it: signature checks against signatures made
// by the openssl CLI, the candle window (newest first, limits, strict after/before, bar
// alignment), the ticker list, every fault mode, request recording and TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "support/servers.h"

namespace dravo::testing {
namespace {

using std::chrono::milliseconds;
namespace json = boost::json;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t k15mMs = 15 * kMinuteMs;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr const char* kTickers = "/api/v5/market/tickers?instType=SPOT";

std::int64_t NowMs() {
  using namespace std::chrono;
  // The system clock counts from the Unix epoch, which makes the result directly comparable with
  // the millisecond timestamps the server sends.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The 24-character timestamp form, made here with the C library.
std::string IsoTime(std::int64_t unix_ms) {
  // Splits the time into whole seconds for the C library and a millisecond remainder that is added
  // back below. For 1700000000123 the result is "2023-11-14T22:13:20.123Z". The time must not be
  // negative, or the remainder would be negative too.
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  // The trailing "Z" promises UTC, so this must be gmtime_r; local time would shift the timestamp
  // by the machine's zone.
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[40];
  // Padding to three digits keeps the length at 24: 7 ms becomes ".007".
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(unix_ms % 1000));
  return out;
}

// A JSON string's text, or the JSON text of any other value.
std::string Text(const json::value& value) {
  // Serializing a string would put quotes around it, and a comparison with the plain text would
  // fail. With this, a field can be compared with a std::string whatever its JSON type is.
  return value.is_string() ? std::string(value.as_string()) : json::serialize(value);
}

// Parsing throws if the body is not JSON, which ends the test. Use it only for answers that must
// carry an envelope, not for the HTML or empty ones.
json::object Envelope(const HttpResponse& response) {
  return json::parse(response.body).as_object();
}

// Fetches candles that are expected to succeed. The checks do not stop the test but print the
// query and the body, so a failure inside a helper lambda can still be traced to its request.
json::array Rows(SimExchange& sim, const std::string& query) {
  HttpResponse response = HttpCall(sim.port(), "GET", "/api/v5/market/candles?" + query);
  EXPECT_EQ(response.status, 200) << query << ": " << response.body;
  json::object envelope = Envelope(response);
  EXPECT_EQ(envelope.at("code"), "0") << query << ": " << response.body;
  return envelope.at("data").as_array();
}

std::int64_t RowTs(const json::value& row) {
  // Cell 0 of a row is the bar's opening time in milliseconds, sent as a decimal string.
  return std::stoll(std::string(row.as_array().at(0).as_string()));
}

// ---- signatures ---------------------------------------------------------------------------

// OK-ACCESS-KEY -> Ok-Access-Key
std::string Canonical(std::string name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    // A letter is raised at the start and after each "-", and the others are lowered. Looking back
    // at a character already converted is harmless, because "-" has no case.
    bool word_start = i == 0 || name[i - 1] == '-';
    name[i] = static_cast<char>(word_start ? std::toupper(name[i]) : std::tolower(name[i]));
  }
  return name;
}

// The defaults describe a valid request, so a case names only what it changes. Designated
// initialisers must follow the order of declaration, so moving a field here can break the list of
// cases.
struct AuthCase {
  std::string name{};
  std::string want_code{};  // "0": served
  std::string omit{};       // header left out
  std::string key = "sim-api-key";
  std::string passphrase = "sim-passphrase";
  std::string secret = "sim-secret-key";  // the secret the client signs with
  // Added to the current time: negative makes the timestamp old, positive puts it in the future.
  // It has no effect when `timestamp` is set.
  std::int64_t skew_ms = 0;
  std::string timestamp{};  // sent (and signed) instead of the current time when set
  // Only what goes into the signature. The request itself is sent to kTickers in each case, so
  // another value here makes the two disagree.
  std::string signed_target = kTickers;
  bool canonical_names = false;  // Ok-Access-Key etc., as an HTTP client library sends them
};

TEST(SimExchangeAuth, ChecksSignedRequestsLikeTheExchange) {
  SimExchange sim;
  // The cases also pin down the order of the checks. The timestamps from 2020 are years outside
  // the window, yet they must give 50112 for their form and not 50102 for their age.
  const std::vector<AuthCase> cases = {
      {.name = "valid", .want_code = "0"},
      {.name = "canonical header names", .want_code = "0", .canonical_names = true},
      {.name = "25 s old is inside the window", .want_code = "0", .skew_ms = -25'000},
      {.name = "missing key", .want_code = "50103", .omit = "OK-ACCESS-KEY"},
      {.name = "empty key", .want_code = "50103", .key = ""},
      {.name = "missing passphrase", .want_code = "50104", .omit = "OK-ACCESS-PASSPHRASE"},
      {.name = "missing sign", .want_code = "50106", .omit = "OK-ACCESS-SIGN"},
      {.name = "missing timestamp", .want_code = "50107", .omit = "OK-ACCESS-TIMESTAMP"},
      {.name = "timestamp without ms", .want_code = "50112", .timestamp = "2020-12-08T09:08:57Z"},
      {.name = "timestamp in epoch ms", .want_code = "50112", .timestamp = "1700000000000"},
      {.name = "timestamp without Z", .want_code = "50112", .timestamp = "2020-12-08T09:08:57.715"},
      {.name = "35 s old", .want_code = "50102", .skew_ms = -35'000},
      {.name = "35 s ahead", .want_code = "50102", .skew_ms = 35'000},
      {.name = "wrong key", .want_code = "50111", .key = "other-key"},
      {.name = "wrong passphrase", .want_code = "50105", .passphrase = "other-pass"},
      {.name = "wrong secret", .want_code = "50113", .secret = "other-secret"},
      {.name = "query not signed", .want_code = "50113", .signed_target = "/api/v5/market/tickers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, right before the call. The openssl runs of earlier cases would
    // otherwise use up the margin, and the one that is 25 s old could drift out of the window.
    std::string ts = c.timestamp.empty() ? IsoTime(NowMs() + c.skew_ms) : c.timestamp;
    // The signed text is timestamp, method and target without separators, the timestamp being the
    // very string sent in the header.
    std::string sign = OpenSslHmacSha256Base64(c.secret, ts + "GET" + c.signed_target);
    Headers all = {{"OK-ACCESS-KEY", c.key},
                   {"OK-ACCESS-SIGN", sign},
                   {"OK-ACCESS-TIMESTAMP", ts},
                   {"OK-ACCESS-PASSPHRASE", c.passphrase}};
    Headers sent;
    for (auto [name, value] : all) {
      // Compared before the name is converted, because `omit` holds the upper-case form.
      if (name == c.omit) continue;
      sent.emplace_back(c.canonical_names ? Canonical(name) : name, value);
    }
    HttpResponse response = HttpCall(sim.port(), "GET", kTickers, "", sent);
    json::object envelope = Envelope(response);
    EXPECT_EQ(Text(envelope.at("code")), c.want_code) << response.body;
    if (c.want_code == "0") {
      EXPECT_EQ(response.status, 200);
      // A served request must carry the full ticker list, so a bare success envelope would not
      // pass.
      EXPECT_GT(envelope.at("data").as_array().size(), 300u);
    } else {
      EXPECT_EQ(response.status, 401);
      // A refusal still has the full envelope: a message that is not empty and `data` as an empty
      // array, not a missing field.
      EXPECT_NE(envelope.at("msg"), "");
      EXPECT_EQ(envelope.at("data"), json::array());
    }
    json::array records = sim.Requests();
    ASSERT_FALSE(records.empty());
    // The records pile up over the cases, so the last one belongs to the request just made. `auth`
    // holds "ok" or the same code that the client received.
    EXPECT_EQ(Text(records.back().at("auth")), c.want_code == "0" ? "ok" : c.want_code);
  }
}

TEST(SimExchangeAuth, SignatureCoversExactTargetBytesAndServesUnsignedPublicCalls) {
  SimExchange sim;
  // The same query with its pairs swapped is another target: the signature must match the
  // bytes received, not a normalised form.
  std::string target = "/api/v5/market/candles?bar=1m&instId=BTC-USDT&limit=2";
  std::string ts = IsoTime(NowMs());
  // Both calls below send these same headers. Timestamp and signature are equal, so the order of
  // the query pairs is the only thing that can cause the refusal.
  Headers headers = {
      {"OK-ACCESS-KEY", "sim-api-key"},
      {"OK-ACCESS-SIGN", OpenSslHmacSha256Base64("sim-secret-key", ts + "GET" + target)},
      {"OK-ACCESS-TIMESTAMP", ts},
      {"OK-ACCESS-PASSPHRASE", "sim-passphrase"}};
  EXPECT_EQ(Envelope(HttpCall(sim.port(), "GET", target, "", headers)).at("code"), "0");
  HttpResponse swapped = HttpCall(
      sim.port(), "GET", "/api/v5/market/candles?instId=BTC-USDT&bar=1m&limit=2", "", headers);
  EXPECT_EQ(swapped.status, 401);
  EXPECT_EQ(Envelope(swapped).at("code"), "50113");

  // Requests without any of the signing headers are served, whereas the cases above that leave out
  // one of four are refused.
  for (const char* path : {"/api/v5/public/time", kTickers}) {
    HttpResponse unsigned_call = HttpCall(sim.port(), "GET", path);
    EXPECT_EQ(unsigned_call.status, 200) << path;
    EXPECT_EQ(Envelope(unsigned_call).at("code"), "0") << path;
  }
  json::array records = sim.Requests();
  ASSERT_EQ(records.size(), 4u);
  // Records 0 and 1 are the two signed calls, so index 2 is the first unsigned one. The list is
  // read before the next call, which would add a fifth record.
  EXPECT_EQ(records[2].at("auth"), "none");
  std::int64_t server_ts =
      std::stoll(std::string(json::parse(HttpCall(sim.port(), "GET", "/api/v5/public/time").body)
                                 .at("data")
                                 .at(0)
                                 .at("ts")
                                 .as_string()));
  // Client and server run on the same machine, so five seconds only allows for a slow run.
  EXPECT_LE(std::llabs(server_ts - NowMs()), 5'000);
}

// ---- tickers ----------------------------------------------------------------------------

TEST(SimExchangeTickers, ListsHundredsOfItemsWithAllSixteenStringFields) {
  SimExchange sim;
  HttpResponse response = HttpCall(sim.port(), "GET", kTickers);
  ASSERT_EQ(response.status, 200);
  json::array data = Envelope(response).at("data").as_array();
  EXPECT_GE(data.size(), 300u);
  // The order counts: the loop below walks the members of each ticker and this list in step.
  const std::vector<std::string> fields = {
      "instType", "instId",  "last",   "lastSz",    "askPx",  "askSz", "bidPx",   "bidSz",
      "open24h",  "high24h", "low24h", "volCcy24h", "vol24h", "ts",    "sodUtc0", "sodUtc8"};
  std::map<std::string, std::string> types;
  for (const auto& item : data) {
    const json::object& ticker = item.as_object();
    // Must be an ASSERT, since the size check is what keeps `i` inside `fields` in the loop that
    // follows.
    ASSERT_EQ(ticker.size(), fields.size());
    std::size_t i = 0;
    for (const auto& member : ticker) {
      EXPECT_EQ(member.key(), fields[i++]);
      EXPECT_TRUE(member.value().is_string()) << member.key();
    }
    double last = std::stod(std::string(ticker.at("last").as_string()));
    EXPECT_GT(last, 0);
    // Together with the next line this keeps the last price inside the day's range, low24h <= last
    // <= high24h.
    EXPECT_LE(std::stod(std::string(ticker.at("low24h").as_string())), last);
    EXPECT_GE(std::stod(std::string(ticker.at("high24h").as_string())), last);
    // Collected by instrument for the checks after the loop. An instrument missing from the list
    // reads as an empty string there, so it fails the comparison instead of throwing.
    types[std::string(ticker.at("instId").as_string())] = ticker.at("instType").as_string();
  }
  for (const char* spot : {"BTC-USDT", "ETH-USDT", "SOL-USDT", "BTC-USDC", "ETH-BTC"}) {
    EXPECT_EQ(types[spot], "SPOT") << spot;
  }
  // The list was requested with instType=SPOT, yet it must contain swaps and futures too, each
  // labelled with its own type. Code that wants spot pairs therefore has to filter by itself.
  EXPECT_EQ(types["BTC-USDT-SWAP"], "SWAP");
  EXPECT_EQ(types["BTC-USDT-250627"], "FUTURES");

  json::array swaps = Envelope(HttpCall(sim.port(), "GET", "/api/v5/market/tickers?instType=SWAP"))
                          .at("data")
                          .as_array();
  // Without this an empty list would pass, as the loop would have nothing to check.
  ASSERT_FALSE(swaps.empty());
  for (const auto& item : swaps) EXPECT_EQ(item.at("instType"), "SWAP");
  HttpResponse missing = HttpCall(sim.port(), "GET", "/api/v5/market/tickers");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(Envelope(missing).at("code"), "50014");
}

// ---- candles ----------------------------------------------------------------------------

TEST(SimExchangeCandles, NewestFirstWithTheFormingBarAndDefaultAndMaximumLimits) {
  SimExchange sim;
  // The clock is read on both sides of the call because a minute may turn in between. With
  // readings at 12:00:59.9 and 12:01:00.1, a newest bar of either 12:00 or 12:01 is right.
  std::int64_t before_call = NowMs();
  json::array rows = Rows(sim, "instId=BTC-USDT");  // default bar 1m, default limit 100
  std::int64_t after_call = NowMs();
  ASSERT_EQ(rows.size(), 100u);
  std::int64_t first = RowTs(rows[0]);
  // Subtracting the remainder rounds a time down to the start of its minute, which is when a 1m
  // bar opens.
  EXPECT_GE(first, before_call - before_call % kMinuteMs);
  EXPECT_LE(first, after_call - after_call % kMinuteMs);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::array& row = rows[i].as_array();
    ASSERT_EQ(row.size(), 9u);
    for (const auto& cell : row) ASSERT_TRUE(cell.is_string());
    // Row i lies exactly i minutes before the first, so this checks order, gaps and duplicates in
    // one go. The cast keeps the multiplication signed.
    EXPECT_EQ(RowTs(rows[i]), first - static_cast<std::int64_t>(i) * kMinuteMs);
    // The last cell is "0" for the bar still forming, which can only be the newest, and "1" for
    // the finished ones.
    EXPECT_EQ(row[8], i == 0 ? "0" : "1");
    double o = std::stod(std::string(row[1].as_string()));
    double h = std::stod(std::string(row[2].as_string()));
    double l = std::stod(std::string(row[3].as_string()));
    double c = std::stod(std::string(row[4].as_string()));
    // The high may not lie below the open or the close, and the low may not lie above either of
    // them.
    EXPECT_GE(h, std::max(o, c));
    EXPECT_LE(l, std::min(o, c));
    EXPECT_EQ(row[6], row[7]) << "spot: volCcy and volCcyQuote are both the quote volume";
  }
  EXPECT_EQ(Rows(sim, "instId=BTC-USDT&bar=15m&limit=5").size(), 5u);
  EXPECT_EQ(Rows(sim, "instId=BTC-USDT&bar=15m&limit=300").size(), 300u);
  // A limit above the maximum is cut down to 300 and not refused; a limit that is not a number is
  // an error, as a later test shows.
  EXPECT_EQ(Rows(sim, "instId=BTC-USDT&bar=15m&limit=500").size(), 300u);
  // Percent-encoded values are decoded.
  EXPECT_EQ(Rows(sim, "instId=BTC%2DUSDT&bar=15m&limit=2").size(), 2u);
}

TEST(SimExchangeCandles, AfterAndBeforeAreStrict) {
  SimExchange sim;
  std::int64_t now = NowMs();
  // Rounded down to a quarter of an hour, then 20 bars back: at 12:07 this gives 12:00 less five
  // hours, 07:00. The bars around `t` are therefore finished and cannot change during the test.
  std::int64_t t = now - now % k15mMs - 20 * k15mMs;  // a bar start well in the past
  auto ts_of = [&](const std::string& query) {
    std::vector<std::int64_t> out;
    for (const auto& row : Rows(sim, "instId=ETH-USDT&bar=15m&" + query)) out.push_back(RowTs(row));
    return out;
  };
  // Turns steps back from `t` into opening times, so {1, 2, 3} stands for the three bars just
  // before `t`, newest first.
  auto bars = [&](std::vector<int> back) {
    std::vector<std::int64_t> out;
    for (int n : back) out.push_back(t - n * k15mMs);
    return out;
  };
  // `after` asks for bars older than the given time and leaves out the bar at exactly `t`. One
  // millisecond more, as in the next check, brings that bar (step 0) back in.
  EXPECT_EQ(ts_of("limit=3&after=" + std::to_string(t)), bars({1, 2, 3}));
  EXPECT_EQ(ts_of("limit=3&after=" + std::to_string(t + 1)), bars({0, 1, 2}));
  // Both ends are excluded: steps 0 and 5 are the limits themselves, which leaves 1 to 4. With
  // limit=2 the newest two of these are kept.
  EXPECT_EQ(ts_of("after=" + std::to_string(t) + "&before=" + std::to_string(t - 5 * k15mMs)),
            bars({1, 2, 3, 4}));
  EXPECT_EQ(
      ts_of("limit=2&after=" + std::to_string(t) + "&before=" + std::to_string(t - 5 * k15mMs)),
      bars({1, 2}));
  // before alone: the newest bars, all later than before.
  std::vector<std::int64_t> newest = ts_of("before=" + std::to_string(t));
  // From the bar after `t` up to the one forming now there are 20, and one more if a quarter of an
  // hour turns while the test runs.
  ASSERT_GE(newest.size(), 20u);
  // About 20 bars fit within the default limit of 100, so nothing is cut off and the oldest row is
  // the first bar later than `t`.
  EXPECT_EQ(newest.back(), t + k15mMs);
  EXPECT_GE(newest.front(), now - now % k15mMs);
  // Confirmed rows of a past window are the same from another server process.
  SimExchange other;
  // An hourly bar that opens before `t` ended hours ago, so both servers must return only finished
  // rows, and those must be equal in each cell.
  std::string query = "instId=SOL-USDT&bar=1H&limit=50&after=" + std::to_string(t);
  EXPECT_EQ(Rows(sim, query), Rows(other, query));
  // Beyond the latest 1440 bars there is nothing.
  EXPECT_TRUE(ts_of("after=" + std::to_string(t - 1500 * k15mMs)).empty());
}

TEST(SimExchangeCandles, BarsOpenOnTheirCalendar) {
  SimExchange sim;
  // Evaluated from left to right: first the milliseconds within the UTC day, then whole hours.
  // 16:30 is 59,400,000 ms and gives 16.
  auto utc_hour = [](std::int64_t ts) { return ts % kDayMs / 3'600'000; };
  auto day_of_month = [](std::int64_t ts) {
    std::time_t s = static_cast<std::time_t>(ts / 1000);
    std::tm tm{};
    gmtime_r(&s, &tm);
    // Despite the name this returns a pair: the day of the month, from 1, and the weekday, where 0
    // is Sunday.
    return std::pair{tm.tm_mday, tm.tm_wday};
  };
  struct BarCase {
    std::string bar;
    std::function<bool(std::int64_t)> opens;
  };
  // Without "utc" in the name, bars of six hours and longer follow the calendar of UTC+8, so a day
  // opens at 16:00 UTC. For 6H the openings are 04, 10, 16 and 22 UTC; 22 + 8 = 30 divides by 6.
  const std::vector<BarCase> cases = {
      {"4H", [&](std::int64_t ts) { return ts % (4 * 3'600'000) == 0; }},
      {"6H", [&](std::int64_t ts) { return (utc_hour(ts) + 8) % 6 == 0 && ts % 3'600'000 == 0; }},
      {"6Hutc", [&](std::int64_t ts) { return ts % (6 * 3'600'000) == 0; }},
      {"1D", [&](std::int64_t ts) { return ts % kDayMs == 16 * 3'600'000; }},
      {"1Dutc", [&](std::int64_t ts) { return ts % kDayMs == 0; }},
      // Monday 00:00 in UTC+8 is Sunday 16:00 UTC.
      {"1W", [&](std::int64_t ts) { return utc_hour(ts) == 16 && day_of_month(ts).second == 0; }},
      {"1Wutc", [&](std::int64_t ts) { return ts % kDayMs == 0 && day_of_month(ts).second == 1; }},
      {"1M",
       [&](std::int64_t ts) {
         // Midnight on the 1st in UTC+8 is still the last day of the old month in UTC. Adding
         // eight hours before reading the calendar makes the day come out as 1.
         return day_of_month(ts + 8 * 3'600'000).first == 1 && utc_hour(ts) == 16;
       }},
      {"1Mutc", [&](std::int64_t ts) { return day_of_month(ts).first == 1 && ts % kDayMs == 0; }},
  };
  for (const auto& c : cases) {
    json::array rows = Rows(sim, "instId=BTC-USDT&limit=4&bar=" + c.bar);
    // Demands all four bars, so that the loop cannot pass on an empty answer. Four in a row also
    // test the step from one bar to the next, which for months varies in length.
    ASSERT_EQ(rows.size(), 4u) << c.bar;
    for (const auto& row : rows) EXPECT_TRUE(c.opens(RowTs(row))) << c.bar << " " << RowTs(row);
  }
}

TEST(SimExchangeCandles, RefusesBadParametersWithTheExchangeCodes) {
  SimExchange sim;
  struct ErrorCase {
    std::string query;
    int http;
    std::string code;
  };
  // Bar names are case-sensitive: "1h" and "1d" are refused although "1H" and "1D" exist. An empty
  // instId counts as a missing one, and an unknown instrument is the one error here that comes
  // with HTTP 200.
  const std::vector<ErrorCase> cases = {
      {"instId=BTC-USDT&bar=1s", 400, "51000"},    {"instId=BTC-USDT&bar=1h", 400, "51000"},
      {"instId=BTC-USDT&bar=1d", 400, "51000"},    {"instId=BTC-USDT&bar=5D", 400, "51000"},
      {"instId=BTC-USDT&bar=1Hutc", 400, "51000"}, {"instId=BTC-USDT&limit=abc", 400, "51000"},
      {"instId=BTC-USDT&after=-5", 400, "51000"},  {"bar=15m", 400, "50014"},
      {"instId=&bar=15m", 400, "50014"},           {"instId=NOPE-USDT&bar=15m", 200, "51001"},
  };
  for (const auto& c : cases) {
    HttpResponse response = HttpCall(sim.port(), "GET", "/api/v5/market/candles?" + c.query);
    EXPECT_EQ(response.status, c.http) << c.query;
    json::object envelope = Envelope(response);
    EXPECT_EQ(Text(envelope.at("code")), c.code) << c.query;
    EXPECT_EQ(envelope.at("data"), json::array()) << c.query;
  }
}

// ---- faults -----------------------------------------------------------------------------

constexpr const char* kCandles = "/api/v5/market/candles?instId=BTC-USDT&bar=15m&limit=3";

// The raw bytes of a GET, for tests that need to hold the connection themselves and see whether it
// stays open, closes or stays silent.
std::string Request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// `check` receives what could be parsed of the response, the connection with its raw bytes and
// state, and the time taken. A response without a complete head arrives there with status 0.
struct FaultCase {
  SimFault fault;
  std::string target = kCandles;
  std::function<void(const HttpResponse&, LoopbackConnection&, milliseconds elapsed)> check{};
};

TEST(SimExchangeFaults, EachModeBreaksTheAnswerAsAdvertised) {
  SimExchange sim;
  auto envelope_data = [](const HttpResponse& r) { return Envelope(r).at("data").as_array(); };
  const std::vector<FaultCase> cases = {
      {{.mode = "delay", .ms = 300},
       kCandles,
       [&](const HttpResponse& r, LoopbackConnection&, milliseconds elapsed) {
         EXPECT_EQ(r.status, 200);
         EXPECT_TRUE(r.complete);
         // Ten milliseconds below the requested 300, to allow for rounding and timer differences.
         EXPECT_GE(elapsed.count(), 290);
       }},
      {{.mode = "hang"},
       kCandles,
       [&](const HttpResponse& r, LoopbackConnection& c, milliseconds) {
         EXPECT_EQ(r.status, 0);
         EXPECT_EQ(c.received(), "");
         // An open connection without a byte is what separates "hang" from "refuse", where the
         // connection is closed.
         EXPECT_FALSE(c.closed());
       }},
      {{.mode = "hang_body"},
       kCandles,
       [&](const HttpResponse& r, LoopbackConnection& c, milliseconds) {
         EXPECT_EQ(r.status, 200);
         EXPECT_FALSE(r.complete);
         EXPECT_GT(r.body.size(), 0u);
         // The head announces more than was sent. In this mode the connection stays open, so the
         // client is left waiting; "truncate" below sends a short body too but then closes.
         EXPECT_LT(r.body.size(), std::stoul(r.Header("Content-Length")));
         EXPECT_FALSE(c.closed());
       }},
      {{.mode = "truncate"},
       kCandles,
       [&](const HttpResponse& r, LoopbackConnection& c, milliseconds) {
         EXPECT_EQ(r.status, 200);
         EXPECT_TRUE(c.closed());
         EXPECT_LT(r.body.size(), std::stoul(r.Header("Content-Length")));
       }},
      {{.mode = "html"},
       kCandles,
       [&](const HttpResponse& r, LoopbackConnection&, milliseconds) {
         EXPECT_EQ(r.status, 502);
         EXPECT_EQ(r.Header("Content-Type"), "text/html");
         // A search from the end limited to position 0 is a test for a prefix.
         EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u);
       }},
      {{.mode = "empty"},
       kCandles,
       [&](const HttpResponse& r, LoopbackConnection&, milliseconds) {
         EXPECT_EQ(r.status, 200);
         EXPECT_TRUE(r.complete);
         EXPECT_EQ(r.Header("Content-Length"), "0");
       }},
      {{.mode = "status", .status = 429},
       kCandles,
       [&](const HttpResponse& r, LoopbackConnection&, milliseconds) {
         EXPECT_EQ(r.status, 429);
         // The envelope code follows the HTTP status: 429 comes with 50011, and 500 with 50026 in
         // the next case.
         EXPECT_EQ(Envelope(r).at("code"), "50011");
         EXPECT_EQ(envelope_data(r), json::array());
       }},
      {{.mode = "status", .status = 500},
       "/api/v5/public/time",
       [&](const HttpResponse& r, LoopbackConnection&, milliseconds) {
         EXPECT_EQ(r.status, 500);
         EXPECT_EQ(Envelope(r).at("code"), "50026");
       }},
      {{.mode = "wrong_shape"},
       kCandles,
       [&](const HttpResponse& r, LoopbackConnection&, milliseconds) {
         json::array data = envelope_data(r);
         // Inside the lambda this ASSERT leaves only the check, and the rest of the loop body
         // still runs.
         ASSERT_EQ(data.size(), 3u);
         // The wrong shape swaps the two forms: candle rows, normally arrays, become objects,
         // while time and ticker entries, normally objects, become arrays.
         EXPECT_TRUE(data[0].is_object());
         EXPECT_TRUE(data[0].as_object().contains("ts"));
       }},
      {{.mode = "wrong_shape"},
       "/api/v5/public/time",
       [&](const HttpResponse& r, LoopbackConnection&, milliseconds) {
         json::array data = envelope_data(r);
         ASSERT_EQ(data.size(), 1u);
         EXPECT_TRUE(data[0].is_array());
       }},
      {{.mode = "wrong_shape"},
       kTickers,
       [&](const HttpResponse& r, LoopbackConnection&, milliseconds) {
         EXPECT_TRUE(envelope_data(r).at(0).is_array());
       }},
      {{.mode = "huge"},
       kCandles,
       [&](const HttpResponse& r, LoopbackConnection&, milliseconds) {
         EXPECT_TRUE(r.complete);
         // At least 5,242,880 bytes, and still a complete and valid JSON envelope, so a client can
         // refuse it only for its size.
         EXPECT_GE(r.body.size(), 5u * 1024 * 1024);
         EXPECT_EQ(Envelope(r).at("code"), "0");
       }},
      {{.mode = "body",
        .status = 203,
        .body = R"({"code":"0","msg":"","data":[{"a":"1"},"text"]})"},
       kTickers,
       [&](const HttpResponse& r, LoopbackConnection&, milliseconds) {
         EXPECT_EQ(r.status, 203);
         EXPECT_EQ(r.Header("Content-Type"), "application/json");
         EXPECT_EQ(r.body, R"({"code":"0","msg":"","data":[{"a":"1"},"text"]})");
       }},
      {{.mode = "refuse"},
       kCandles,
       [&](const HttpResponse& r, LoopbackConnection& c, milliseconds) {
         EXPECT_EQ(r.status, 0);
         EXPECT_TRUE(c.closed());
         EXPECT_EQ(c.received(), "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.mode + " on " + c.target);
    // Clears the records and faults of the previous case; the check for exactly two records
    // further down depends on it.
    sim.Reset();
    SimFault fault = c.fault;
    // Limits the fault to one request, so that the follow-up call shows the server back to normal.
    fault.count = 1;
    sim.AddFault(fault);
    LoopbackConnection connection(sim.port());
    // Taken before the request goes out, so that `elapsed` covers the whole delay.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection.Send(Request(c.target)));
    HttpResponse response;
    connection.ReadUntil(
        [&](const std::string& bytes) {
          auto end = bytes.find("\r\n\r\n");
          if (end == std::string::npos) return false;
          // The condition runs on all the bytes so far and rebuilds the response from scratch each
          // time. When the wait ends early, the last partial state remains, and that is what the
          // checks for "hang_body" and "truncate" look at.
          response = HttpResponse{};
          response.head = bytes.substr(0, end);
          // "HTTP/1.1 " takes up nine characters, so the status code stands at positions 9 to 11.
          response.status = std::stoi(response.head.substr(9, 3));
          response.body = bytes.substr(end + 4);
          // std::stoul throws on an empty string, so an answer that gets as far as its head must
          // carry a Content-Length.
          response.complete = response.body.size() == std::stoul(response.Header("Content-Length"));
          return response.complete;
        },
        milliseconds(1000));
    auto elapsed =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    // An answer still unfinished on an open connection is watched a little longer, so that late
    // bytes or a late close would be noticed.
    if (!connection.closed() && !response.complete) connection.ReadFor(milliseconds(200));
    c.check(response, connection, elapsed);
    // The fault was used up: the next request is answered normally.
    HttpResponse next = HttpCall(sim.port(), "GET", c.target);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(Envelope(next).at("code"), "0");
    json::array records = sim.Requests();
    ASSERT_EQ(records.size(), 2u);
    // The faulty request is recorded even when the client got no answer, under the name of the
    // mode. A normal request has an empty string there.
    EXPECT_EQ(Text(records[0].at("fault")), c.fault.mode);
    EXPECT_EQ(records[1].at("fault"), "");
  }
}

TEST(SimExchangeFaults, FaultsFilterByPathAndInstrumentAndLastUntilReset) {
  SimExchange sim;
  // No count is given, so the fault goes on until Reset. Both filters must match: the other
  // instrument and the other path are served normally below.
  sim.AddFault(
      {.mode = "status", .path = "/api/v5/market/candles", .inst_id = "ETH-USDT", .status = 500});
  // Returns the HTTP status of the answer, not the `code` field of the envelope.
  auto code = [&](const std::string& target) { return HttpCall(sim.port(), "GET", target).status; };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(code("/api/v5/market/candles?instId=ETH-USDT&bar=15m"), 500);
  }
  EXPECT_EQ(code("/api/v5/market/candles?instId=BTC-USDT&bar=15m"), 200);
  EXPECT_EQ(code("/api/v5/public/time"), 200);
  sim.Reset();
  EXPECT_EQ(code("/api/v5/market/candles?instId=ETH-USDT&bar=15m"), 200);
}

TEST(SimExchangeFaults, InstrumentNamesInjectFaultsWithoutTheControlApi) {
  SimExchange sim;
  struct NameCase {
    std::string inst_id;
    int status;  // 0: no answer
  };
  // The instrument name alone selects the fault, which suits a program under test that can only be
  // told which instruments to fetch. Three of these answer 200, so two of them have their bodies
  // checked after the loop.
  const std::vector<NameCase> cases = {{"FAULT-HTML-USDT", 502},   {"FAULT-429-USDT", 429},
                                       {"FAULT-500-USDT", 500},    {"FAULT-EMPTY-USDT", 200},
                                       {"FAULT-SHAPE-USDT", 200},  {"FAULT-REFUSE-USDT", 0},
                                       {"FAULT-DELAY50-USDT", 200}};
  for (const auto& c : cases) {
    HttpResponse r =
        HttpCall(sim.port(), "GET", "/api/v5/market/candles?bar=15m&limit=2&instId=" + c.inst_id);
    EXPECT_EQ(r.status, c.status) << c.inst_id;
  }
  HttpResponse shape =
      HttpCall(sim.port(), "GET", "/api/v5/market/candles?bar=15m&limit=2&instId=FAULT-SHAPE-USDT");
  EXPECT_TRUE(Envelope(shape).at("data").at(0).is_object());
  EXPECT_EQ(
      HttpCall(sim.port(), "GET", "/api/v5/market/candles?bar=15m&limit=2&instId=FAULT-EMPTY-USDT")
          .body,
      "");
}

TEST(SimExchangeFaults, HungConnectionsDoNotHoldOthers) {
  SimExchange sim;
  sim.AddFault({.mode = "hang", .path = "/api/v5/market/candles"});
  // Holds the connections until the end of the test; letting one go out of scope inside the loop
  // would end the hang it is meant to keep up.
  std::vector<std::unique_ptr<LoopbackConnection>> hung;
  for (int i = 0; i < 50; ++i) {
    hung.push_back(std::make_unique<LoopbackConnection>(sim.port()));
    ASSERT_TRUE(hung.back()->Send(Request(kCandles)));
  }
  // Waits until the server has really received all 50 requests. Without this the next call could
  // run before the hangs have begun and prove nothing.
  ASSERT_TRUE(WaitFor([&] { return sim.Stats().requests == 50; }, std::chrono::seconds(5)));
  // Its own limit of two seconds makes the call fail quickly if the hanging requests block the
  // server.
  HttpResponse time =
      HttpCall(sim.port(), "GET", "/api/v5/public/time", "", {}, milliseconds(2000));
  EXPECT_EQ(time.status, 200);
  for (auto& connection : hung) EXPECT_EQ(connection->ReadFor(milliseconds(1)), "");
}

TEST(SimExchangeFaults, ControlApiRefusesBadFaults) {
  SimExchange sim;
  // In turn: an unknown mode, a status fault without its status, JSON that is not an object, a
  // number given as a string, and text that is not JSON.
  for (const char* body : {R"({"mode":"explode"})", R"({"mode":"status"})", R"([1])",
                           R"({"mode":"delay","ms":"100"})", "not json"}) {
    HttpResponse r = HttpCall(sim.control_port(), "POST", "/_sim/fault", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(json::parse(r.body).as_object().contains("error")) << body;
  }
}

// ---- recording, keep-alive, TLS -----------------------------------------------------------

TEST(SimExchangeLimits, EachPathRefusesWhatIsOverItsLimitWithinTwoSeconds) {
  SimExchangeOptions options;
  options.extra_args = {"--rate-limits"};
  SimExchange limited(options);
  // The same server without the option, as a control: an equal burst must pass in full there, so
  // the refusals come from the limits.
  SimExchange open;
  struct Path {
    std::string target;
    int limit;
  };
  const Path paths[] = {{"/api/v5/market/candles?instId=BTC-USDT&bar=15m&limit=1", 40},
                        {kTickers, 20},
                        {"/api/v5/public/time", 10}};
  for (const Path& path : paths) {
    const auto began = std::chrono::steady_clock::now();
    int refused = 0;
    // Three more than the limit. For candles that is 43 requests, of which the first 40 must pass
    // and the last 3 must be refused.
    for (int i = 0; i < path.limit + 3; ++i) {
      HttpResponse answer = HttpCall(limited.port(), "GET", path.target);
      if (answer.status == 429) {
        refused++;
        EXPECT_EQ(answer.body, R"({"code":"50011","msg":"Too Many Requests","data":[]})");
      } else {
        EXPECT_EQ(answer.status, 200) << path.target;
        // Once one request has been refused, no later one in the burst may pass, so the refusals
        // have to be the last three.
        EXPECT_EQ(refused, 0) << "an admitted request after a refused one: " << path.target;
      }
    }
    ASSERT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2))
        << "the burst must fall within one window for the counts to hold";
    EXPECT_EQ(refused, 3) << path.target;
    for (int i = 0; i < path.limit + 3; ++i) {
      EXPECT_EQ(HttpCall(open.port(), "GET", path.target).status, 200);
    }
  }
  // The last request of the last burst was over the limit, and its record names the limit in the
  // same field as an injected fault.
  EXPECT_EQ(limited.Requests().back().at("fault"), "rate_limit");

  SimStats stats = limited.Stats();
  // `seen` includes the refused requests, 40 + 3. `busiest` is 43 as well, so refused requests
  // count towards it too.
  EXPECT_EQ(stats.candles.seen, 43);
  EXPECT_EQ(stats.candles.refused, 3);
  EXPECT_EQ(stats.candles.busiest, 43);
  SimStats unlimited = open.Stats();
  EXPECT_EQ(unlimited.candles.seen, 43);
  EXPECT_EQ(unlimited.candles.refused, 0);

  // A new window admits again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The pause of 2.1 s is just longer than the two-second window, so the earlier burst no longer
  // counts.
  EXPECT_EQ(HttpCall(limited.port(), "GET", paths[0].target).status, 200);
  limited.Reset();
  EXPECT_EQ(limited.Stats().candles.seen, 0);
}

TEST(SimExchangeRecording, RecordsRequestsAndCountsReusedConnections) {
  SimExchange sim;
  std::string base = sim.base_url();
  // One curl run fetches both URLs over one kept-alive connection.
  ProgramResult curl =
      RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "-H", "X-Probe: one",
                  base + "/api/v5/public/time", base + kTickers});
  ASSERT_EQ(curl.status, 0) << curl.err;
  SimStats stats = sim.Stats();
  // One connection for two requests shows that it was reused. Reading the statistics and the
  // records adds nothing to either count.
  EXPECT_EQ(stats.connections, 1);
  EXPECT_EQ(stats.requests, 2);
  json::array records = sim.Requests();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("method"), "GET");
  EXPECT_EQ(records[0].at("target"), "/api/v5/public/time");
  EXPECT_EQ(records[1].at("target"), kTickers);
  EXPECT_EQ(records[0].at("connection"), records[1].at("connection"));
  EXPECT_EQ(records[0].at("headers").at("X-Probe"), "one");  // the name as sent
  EXPECT_EQ(records[1].at("status"), 200);

  HttpCall(sim.port(), "GET", "/api/v5/public/time");
  // HttpCall opens a connection of its own, so the count goes up by one.
  EXPECT_EQ(sim.Stats().connections, 2);
  // Compares the difference, because the test does not rely on the number at which connections
  // start.
  EXPECT_EQ(
      sim.Requests().back().at("connection").as_int64() - records[0].at("connection").as_int64(),
      1);
  // The log file holds the same requests, passphrase masked.
  std::string ts = IsoTime(NowMs());
  // Key and signature are made up; the answer is not looked at. The call is there for its
  // passphrase header, which the checks below look for in memory and in the log.
  HttpCall(sim.port(), "GET", kTickers, "",
           {{"OK-ACCESS-PASSPHRASE", "sim-passphrase"},
            {"OK-ACCESS-KEY", "k"},
            {"OK-ACCESS-SIGN", "s"},
            {"OK-ACCESS-TIMESTAMP", ts}});
  // The records served to the test keep the value as sent; the masking applies to the log file
  // only.
  EXPECT_EQ(sim.Requests().back().at("headers").at("OK-ACCESS-PASSPHRASE"), "sim-passphrase");
  std::string log = ReadFile(sim.log_path());
  // One line per request: two from curl, the time call and this last one.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
  EXPECT_NE(log.find(R"("OK-ACCESS-PASSPHRASE":"********")"), std::string::npos);
  // The search covers the whole file, so the passphrase may not turn up in another field either.
  EXPECT_EQ(log.find("sim-passphrase"), std::string::npos);

  sim.Reset();
  stats = sim.Stats();
  EXPECT_EQ(stats.connections, 0);
  EXPECT_EQ(stats.requests, 0);
  EXPECT_TRUE(sim.Requests().empty());
}

TEST(SimExchangeTls, ServesHttpsWithTheTestCaAndFailsVerificationWithAnUntrustedCertificate) {
  const TestCa& ca = TestCa::Shared();
  SimExchange trusted({.tls_cert = ca.cert_file(), .tls_key = ca.key_file()});
  EXPECT_EQ(trusted.base_url().rfind("https://127.0.0.1:", 0), 0u);
  // curl also compares the host in the URL with the certificate, so the certificate must be valid
  // for the address and for the name.
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    ProgramResult curl = RunProgram(
        {"/usr/bin/curl", "-s", "--cacert", ca.ca_file(),
         "https://" + host + ":" + std::to_string(trusted.port()) + "/api/v5/public/time"});
    // An ASSERT, because after a failed run there would be no JSON for the next line to parse.
    ASSERT_EQ(curl.status, 0) << host << ": " << curl.err;
    EXPECT_EQ(json::parse(curl.out).at("code"), "0");
  }
  EXPECT_EQ(trusted.Stats().requests, 2);  // control goes over its own plain port

  SimExchange untrusted({.tls_cert = ca.untrusted_cert_file(), .tls_key = ca.untrusted_key_file()});
  // The client is given the same CA file as before, so the server's certificate is the only
  // difference from the runs that succeed.
  ProgramResult curl = RunProgram({"/usr/bin/curl", "-s", "--cacert", ca.ca_file(),
                                   untrusted.base_url() + "/api/v5/public/time"});
  EXPECT_EQ(curl.status, 60);  // peer certificate cannot be authenticated
  // Verification fails during the handshake, before curl sends any HTTP, so the server must not
  // have counted a request.
  EXPECT_EQ(untrusted.Stats().requests, 0);
}

TEST(SimExchangeCli, HelpAndBadArguments) {
  ProgramResult help = RunProgram({BinPath("sim-exchange"), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("/_sim/fault"), std::string::npos);
  // Only the address is given. The program must refuse to start and name the missing option in its
  // error text.
  ProgramResult missing = RunProgram({BinPath("sim-exchange"), "--listen", "127.0.0.1:0"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("--api-key"), std::string::npos);
}

}  // namespace
}  // namespace dravo::testing
