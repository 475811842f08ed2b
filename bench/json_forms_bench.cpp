// Hot paths of the JSON module: parsing a full spot tickers answer (about 600
// items), writing one candle record, and the float forms of the records and
// of the diagnostic lines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "diag/line.h"
#include "json/document.h"
#include "json/writer.h"

namespace {

// Each raw piece breaks off inside the instId text so that the index lands there: item 0 is
// C0-USDT. Values are all quoted, so the parser meets strings and no JSON numbers. Zero items
// gives an empty data array.
std::string TickersAnswer(int items) {
  std::string body = R"({"code":"0","msg":"","data":[)";
  for (int i = 0; i < items; ++i) {
    // The comma goes before each item except the first, since a trailing one would be invalid
    // JSON.
    if (i) body += ',';
    body += R"({"instType":"SPOT","instId":"C)" + std::to_string(i) +
            R"(-USDT","last":"97123.4","lastSz":"0.0012","askPx":"97123.5","askSz":"1.2",)"
            R"("bidPx":"97123.3","bidSz":"0.8","open24h":"96000","high24h":"98000",)"
            R"("low24h":"95000","volCcy24h":"123456789.123","vol24h":"1234.5",)"
            R"("ts":"1733925600000","sodUtc0":"96500","sodUtc8":"96800"})";
  }
  return body + "]}";
}

void BM_ParseTickersAnswer(benchmark::State& state) {
  // Built before the loop, so that only parsing is timed.
  const std::string body = TickersAnswer(600);
  for (auto _ : state) {
    dravo::json::ParseResult r = dravo::json::Parse(body);
    // Using the item count keeps the parse from being optimised away; the result dies within the
    // iteration, so freeing it is timed too.
    benchmark::DoNotOptimize(r.doc.Get("data").Items().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseTickersAnswer);

void BM_WriteCandleRecord(benchmark::State& state) {
  // 2024-12-11 14:00:00.5 UTC, deliberately not a whole second.
  const std::chrono::sys_time<std::chrono::milliseconds> ts{
      std::chrono::milliseconds{1733925600500}};
  for (auto _ : state) {
    // A new writer for each pass, so its setup counts towards the record's cost.
    dravo::json::Writer w;
    w.BeginObject()
        .Key("_id")
        .String("03c77175c03e81563854c35")
        .Key("InstId")
        .String("BTC-USDT")
        .Key("Period")
        .String("15m")
        .Key("Data")
        .Null()
        .Key("From")
        .String("rest")
        .Key("Timestamp")
        .Time(ts)
        .Key("Open")
        .Float(97123.4)
        .Key("High")
        .Float(98000)
        .Key("Low")
        .Float(95000.25)
        .Key("Close")
        .Float(97500.1)
        .Key("VolCcy")
        .Float(123456789.123)
        .Key("Confirm")
        .Bool(false)
        .EndObject();
    benchmark::DoNotOptimize(w.text().data());
  }
}
BENCHMARK(BM_WriteCandleRecord);

// A candle's five prices and volume, and a price read back from a division,
// in the operand form of the lines: what every "ncd: " and "setToKey:" line
// writes.
void BM_FloatOperands(benchmark::State& state) {
  const double values[] = {97123.4, 98000, 95000.25, 97500.1, 123456789.123, 62069.01523952709};
  std::string line;
  for (auto _ : state) {
    line.clear();
    for (double v : values) dravo::diag::AppendFloat(line, v);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FloatOperands);

}  // namespace

BENCHMARK_MAIN();
