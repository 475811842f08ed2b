// Fault drill: a thousand malformed candle requests pushed onto "restQueue" at once - text
// that is not JSON, values of the wrong kinds, huge texts, deep nesting, invalid UTF-8,
// and instruments and bars holding "|", "/", "?", "&", CR LF and NUL. dravo must survive,
// read each element by the reading rules and carry out what it read, and nothing read
// from an element may steer a Redis key, a channel, the exchange request or the log post
// anywhere other than where its fields say.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/drill.h"

namespace dravo {
namespace {

using namespace std::chrono_literals;
using testing::CountLinesStartingWith;
using testing::DrillWorld;
using testing::Lines;

// A JSON string literal holding `text` byte for byte: only the quote, the backslash and
// control bytes are escaped, so bytes that are not UTF-8 reach the reader as they are.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Item(const std::string& inst_id, const std::string& bar, bool with_ws) {
  return "{\"InstId\":" + Quoted(inst_id) + ",\"Bar\":" + Quoted(bar) +
         ",\"Limit\":\"1\",\"WithWs\":" + (with_ws ? "true" : "false") + "}";
}

std::vector<std::string> MalformedItems() {
  std::vector<std::string> items;
  // Instruments and bars meant to escape their place in a key, a channel, a URL or a line.
  const std::vector<std::string> inst_ids = {
      "BTC-USDT", "BTC|position", "ETH|position|more", "USDT", "USDT|position", "USDT|x",
      "BTC-USDT|ts:1", "a|ts:9|sortedSet", "BTC-USDT/../../_sim/reset",
      "../../api/v5/market/tickers", "BTC-USDT?instId=ETH-USDT&bar=1m", "BTC-USDT&limit=300",
      "BTC-USDT#x", "BTC-USDT\r\nX-Evil: 1", "BTC-USDT\n", std::string("BTC\0-USDT", 9),
      "BTC-USDT%2F..", "%00", " BTC-USDT", "BTC-USDT ", "\xff\xfe", "BTC-\xc3\x28USDT",
      "\xed\xa0\x80", "\xc0\xaf", "\xe4\xb8\xad\xe6\x96\x87-USDT", "", "|", "||position", "/", "\\",
      "\"", "\t",
      // sim-exchange serves rows for any instrument named FAULT-..., so these reach the
      // candle keys, the index and the channels.
      "FAULT-x|ts:1", "FAULT-x|sortedSet", "FAULT-x/../y", "FAULT-x\r\ny",
      std::string("FAULT-x\0y", 9), "FAULT-\xff", "FAULT-x|refer", "FAULT-x|position"};
  const std::vector<std::string> bars = {
      "15m",        "1H",  "6Hutc", "15m|x", "15m/../..", "1m\r\n", std::string("1H\0", 3),
      "|sortedSet", "ts:", "",      "-5m",   "99Y",       "\xff"};
  for (std::size_t i = 0; i < inst_ids.size(); ++i) {
    for (std::size_t j = 0; j < bars.size(); ++j) {
      items.push_back(Item(inst_ids[i], bars[j], (i + j) % 2 == 1));
    }
  }

  // Not JSON, or JSON that is no request.
  for (const char* text : {"",
                           "not json",
                           "{",
                           "}",
                           "[",
                           R"({"InstId":)",
                           R"({"InstId":"BTC-USDT")",
                           R"({'InstId':'BTC-USDT'})",
                           "null",
                           "true",
                           "1",
                           R"("BTC-USDT")",
                           "[]",
                           R"([{"InstId":"BTC-USDT","Bar":"15m"}])",
                           R"({"InstId":"BTC-USDT"} trailing)",
                           R"({"InstId":"BTC-USDT",})",
                           R"({"InstId" "BTC-USDT"})",
                           R"({"InstId":"\ud800"})",
                           R"({"InstId":"\u00"})",
                           "{\"InstId\":\"BTC\nUSDT\"}"}) {
    items.push_back(text);
  }
  items.push_back(std::string("{\"InstId\":\"BTC\0USDT\",\"Bar\":\"15m\"}", 34));

  // Each field with a value of every wrong kind; the other fields still read. After=1 asks
  // for rows before 1970, so only an After that reads as 0 fetches a row.
  const std::vector<std::string> keys = {"InstId", "Bar",      "After", "Before",
                                         "Limit",  "Duration", "WithWs"};
  const std::vector<std::string> values = {R"("15m")",
                                           "5",
                                           "1.5",
                                           "1e3",
                                           "true",
                                           "null",
                                           R"(["BTC-USDT"])",
                                           R"({"a":1})",
                                           "-1",
                                           "99999999999999999999",
                                           "-9223372036854775809",
                                           "1e400",
                                           R"("")",
                                           "0"};
  for (const std::string& key : keys) {
    for (const std::string& value : values) {
      items.push_back(R"({"InstId":"BTC-USDT","Bar":"15m","After":1,"Limit":"1",")" + key +
                      "\":" + value + "}");
    }
  }
  // Keys in other letter cases, repeated keys, a span of 292 years (the one row stored
  // waits that long, holding only its own task).
  for (const char* text :
       {R"({"instid":"SOL-USDT","bar":"1H","limit":"1"})",
        R"({"INSTID":"ETH-USDT","BAR":"15m","LIMIT":"1","withws":true})",
        R"({"InstId":"NOPE","instid":"ETH-USDT","Bar":"15m","Limit":"1"})",
        R"({"InstId":"NOPE","InstId":"BTC-USDT","Bar":"1H","Limit":"1"})",
        R"({"InstId":"BTC-USDT","Bar":"15m","Limit":"1","Duration":9223372036854775807})",
        R"({"InstId":"BTC-USDT","Bar":"15m","Limit":"1","Duration":-9223372036854775808})"}) {
    items.push_back(text);
  }

  // Huge texts: a megabyte instrument, 300 KB of "|" (three times that once encoded), a
  // huge bar and limit, and a 4 MB member nobody reads beside a good request.
  items.push_back(Item(std::string(1 << 20, 'A'), "15m", false));
  items.push_back(Item(std::string(300 << 10, '|'), "15m", true));
  items.push_back(Item("BTC-USDT", std::string(200 << 10, 'm'), false));
  items.push_back(R"({"InstId":"BTC-USDT","Bar":"15m","Limit":)" +
                  Quoted(std::string(100 << 10, '9')) + "}");
  items.push_back(R"({"InstId":"ETH-USDT","Bar":"1H","Limit":"1","x":)" +
                  Quoted(std::string(4 << 20, 'x')) + "}");

  // Deep nesting: beyond what the reader accepts (the element reads as nothing), and
  // within it beside a good request.
  items.push_back(std::string(100000, '['));
  std::string objects;
  for (int i = 0; i < 20000; ++i) objects += R"({"a":)";
  items.push_back(objects);
  items.push_back(R"({"InstId":"BTC-USDT","Bar":"15m","Limit":"1","x":)" + std::string(5000, '[') +
                  std::string(5000, ']') + "}");
  items.push_back(R"({"InstId":"SOL-USDT","Bar":"15m","Limit":"1","x":)" + std::string(500, '[') +
                  std::string(500, ']') + "}");

  // The rest: good requests with a few bytes changed at random (a fixed seed, so every
  // run pushes the same thousand elements).
  std::mt19937 random(7);
  const std::string good = R"({"InstId":"BTC-USDT","Bar":"15m","After":1,"Limit":"1"})";
  while (items.size() < 1000) {
    std::string item = good;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % item.size();
      const char byte = static_cast<char>(random() % 256);
      switch (random() % 3) {
        case 0:
          item[at] = byte;
          break;
        case 1:
          item.insert(item.begin() + static_cast<std::ptrdiff_t>(at), byte);
          break;
        default:
          item.erase(at, 1);
          break;
      }
    }
    items.push_back(item);
  }
  return items;
}

std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> QueryPairs(const std::string& path_and_query) {
  const std::string query = path_and_query.substr(path_and_query.find('?') + 1);
  std::vector<std::string> pairs;
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    pairs.push_back(query.substr(start, end - start));
    start = end + 1;
  }
  return pairs;
}

// The instrument and bar of a candle query, decoded.
std::pair<std::string, std::string> InstAndBar(const std::string& path_and_query) {
  std::string inst, bar;
  for (const std::string& pair : QueryPairs(path_and_query)) {
    if (pair.rfind("instId=", 0) == 0) inst = PercentDecoded(pair.substr(7));
    if (pair.rfind("bar=", 0) == 0) bar = PercentDecoded(pair.substr(4));
  }
  return {inst, bar};
}

bool IsQueryByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~%=&").find(c) != std::string_view::npos;
}

// The candle endpoint with instId and bar, then limit, after and before when present, in
// that order, each once, each value a single encoded text.
bool IsCandleQuery(const std::string& target) {
  const std::string prefix = "/api/v5/market/candles?";
  if (target.rfind(prefix, 0) != 0) return false;
  for (std::size_t i = prefix.size(); i < target.size(); ++i) {
    if (!IsQueryByte(target[i])) return false;
  }
  const std::vector<std::string> pairs = QueryPairs(target);
  const std::vector<std::string> names = {"instId=", "bar=", "limit=", "after=", "before="};
  std::size_t next = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i < 2) next = i;  // instId and bar are always there
    while (next < names.size() && pairs[i].rfind(names[next], 0) != 0 && i >= 2) next++;
    if (next == names.size() || pairs[i].rfind(names[next], 0) != 0) return false;
    if (pairs[i].find('=', names[next].size()) != std::string::npos) return false;
    next++;
  }
  return pairs.size() >= 2;
}

TEST(DrillMalformedQueue, AThousandBadElementsAreReadByTheRulesAndSteerNothing) {
  DrillWorld world;
  testing::ChannelRecorder channels(world.redis());
  // Unpaced fetches: these run against an exchange without limits, and what is drilled
  // here is the reading, not the pace.
  std::unique_ptr<testing::DravoProcess> dravo = world.StartDravo({"DRAVO_FETCH_RATE=0"});

  const std::vector<std::string> items = MalformedItems();
  ASSERT_EQ(items.size(), 1000u);
  // Elements over the request bound (64 KiB by default) are no requests: they are moved
  // to the refused list without being read.
  int too_long = 0;
  for (const std::string& item : items) too_long += item.size() > 65536;
  EXPECT_GE(too_long, 5);
  world.Push(items);

  // Every other element is popped and read ("before: "), and every request that was not
  // dropped ends with its fetch's line. Polled slowly: the output holds megabytes of echoed
  // texts.
  auto all_done = [&] {
    const std::string out = dravo->Stdout();
    const int started = CountLinesStartingWith(out, "restLink: ");
    return CountLinesStartingWith(out, "before: ") == 1000 - too_long && started > 0 &&
           CountLinesStartingWith(out, "cr.v5PublicInvoke err: ") +
                   CountLinesStartingWith(out, "cr.v5PublicInvoke result count: ") ==
               started;
  };
  bool done = false;
  for (int i = 0; i < 120 && !(done = all_done()); ++i) std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(done) << "not every element was read and carried out";
  ASSERT_TRUE(dravo->process().Running());
  EXPECT_EQ(world.redis().Cli({"LLEN", "restQueue|refused"}), std::to_string(too_long));
  EXPECT_EQ(
      CountLinesStartingWith(dravo->Stdout(), "brpop err: redis: protocol error: bulk string of "),
      too_long);

  // dravo still serves a good request after them.
  world.Push({testing::Request("ETH-USDT", "30m", "1")});
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return world.redis().Cli({"ZCARD", "candle30m|ETH-USDT|sortedSet"}) == "1";
      },
      15s));

  const std::string out = dravo->Stdout();
  std::vector<std::string> queries;
  std::set<std::string> printed;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("restLink:  ", 0) != 0) continue;
    queries.push_back(line.substr(11));
    printed.insert(line.substr(11));
  }
  const int dropped = 1001 - too_long - static_cast<int>(queries.size());
  std::printf(
      "[drill] 1000 malformed elements: %zu fetched (%d dropped as USDT), %d failed, %d "
      "answered\n",
      queries.size() - 1, dropped, CountLinesStartingWith(out, "cr.v5PublicInvoke err: "),
      CountLinesStartingWith(out, "cr.v5PublicInvoke result count: "));
  EXPECT_GE(dropped, 3 * 13);  // USDT, USDT|position and USDT|x with every bar

  // The exchange saw only candle queries that dravo printed, each parameter in its place.
  std::set<std::pair<std::string, std::string>> fetched;
  for (const std::string& q : queries) {
    EXPECT_TRUE(IsCandleQuery(q)) << q.substr(0, 200);
    fetched.insert(InstAndBar(q));
  }
  int candle_requests = 0;
  for (const auto& r : world.sim().Requests()) {
    const std::string target(r.at("target").as_string());
    if (target == "/api/v5/public/time" || target == "/api/v5/market/tickers?instType=SPOT") {
      continue;
    }
    candle_requests++;
    EXPECT_TRUE(printed.count(target) == 1)
        << "a request nobody asked for: " << target.substr(0, 200);
  }
  EXPECT_GE(candle_requests, static_cast<int>(queries.size()) - 5);

  // Redis holds only the watch list, the processing list of requests still open and, for candles
  // fetched for the instrument and bar their requests named, the candle key, its marker and its
  // index - also for an instrument that holds "ts:" itself.
  auto legitimate = [&](const std::string& key) {
    if (key == "tickersList|sortedSet" || key == "restQueue|refused" ||
        key.rfind("restQueue|processing|", 0) == 0) {
      return true;
    }
    for (const auto& [inst, bar] : fetched) {
      const std::string stem = "candle" + bar + "|" + inst + "|ts:";
      if (key == "candle" + bar + "|" + inst + "|sortedSet") return true;
      if (key.rfind(stem, 0) != 0) continue;
      std::string ts = key.substr(stem.size());
      if (ts.size() > 6 && ts.compare(ts.size() - 6, 6, "|refer") == 0) ts.resize(ts.size() - 6);
      if (!ts.empty() && ts.find_first_not_of("0123456789") == std::string::npos) return true;
    }
    return false;
  };
  const std::vector<std::string> keys = testing::RedisKeys(world.redis());
  EXPECT_GE(keys.size(), 4u);
  for (const std::string& key : keys) EXPECT_TRUE(legitimate(key)) << key;

  // Messages went only to the three channels of the system.
  const std::set<std::string> ours = {"allCandles|publish-demoEnv",
                                      "allCandlesInner|publish-demoEnv",
                                      "tickerInfo|publish-demoEnv"};
  EXPECT_FALSE(channels.Channels().empty());
  for (const std::string& channel : channels.Channels())
    EXPECT_EQ(ours.count(channel), 1u) << channel;

  // Every log post went to one path segment under the collector's root.
  for (const auto& r : world.sink().Records()) {
    const std::string path(r.at("path").as_string());
    EXPECT_TRUE(path.rfind("/vembrel.log.candle.", 0) == 0 ||
                path.rfind("/vembrel.log.ticker.", 0) == 0)
        << path;
    EXPECT_EQ(path.find('/', 1), std::string::npos) << path;
    for (char c : path) EXPECT_GT(static_cast<unsigned char>(c), 0x20) << path;
  }
  EXPECT_TRUE(dravo->process().Running());
}

// Outside text cannot forge a line: a queue item whose instrument holds CR LF and an escape
// sequence prints on the lines of its request, escaped, and nowhere else, and its answer's
// lines name it the same way.
TEST(DrillMalformedQueue, ControlCharactersOfAnItemAreEscapedInEveryLine) {
  DrillWorld world;
  std::unique_ptr<testing::DravoProcess> dravo = world.StartDravo();
  world.Push({R"({"InstId":"BTC-USDT\r\nlevel=error msg=\"forged\"\u001b[2J","Bar":"15m"})"});
  const std::string escaped = R"(BTC-USDT\r\nlevel=error msg="forged"\x1b[2J)";
  ASSERT_TRUE(dravo->WaitForOutput("before:  " + escaped + "\n", 10s)) << dravo->Stdout();
  ASSERT_TRUE(testing::WaitFor(
      [&] { return dravo->Stdout().find("cr.v5PublicInvoke ") != std::string::npos; }, 10s));
  for (const std::string& text : {dravo->Stdout(), dravo->Stderr()}) {
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    for (const std::string& line : Lines(text)) {
      EXPECT_NE(line.rfind("level=error msg=\"forged\"", 0), 0u) << line;
    }
  }
  EXPECT_NE(dravo->Stdout().find("after:  " + escaped + "\n"), std::string::npos)
      << dravo->Stdout();
}

}  // namespace
}  // namespace dravo
