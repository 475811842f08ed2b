// Decoding and normalising one full candle answer of 300 rows: the envelope
// decode, then per row the identifier, the normalised JSON text of its log
// record and the JSON text of the raw row that storage writes.
#include <benchmark/benchmark.h>

#include <string>

#include "candle/candle.h"
#include "candle/candle_forms.h"
#include "exchange/candle_data.h"

namespace dravo::candle {
namespace {

// An answer like the exchange's: 300 rows of nine texts, newest first.
std::string Answer300() {
  std::string body = R"({"code":"0","msg":"","data":[)";
  for (int i = 0; i < 300; ++i) {
    const long long ts = 1733925600000LL - i * 900000LL;
    const double open = 64000.1 + i * 3.7;
    body += (i ? "," : "");
    body += "[\"" + std::to_string(ts) + "\",\"" + std::to_string(open) + "\",\"" +
            std::to_string(open + 120.5) + "\",\"" + std::to_string(open - 80.25) + "\",\"" +
            std::to_string(open + 10.1) + "\",\"6.5272\",\"422609.12\",\"422609.12\",\"" +
            (i == 0 ? "0" : "1") + "\"]";
  }
  return body + "]}";
}

void BM_DecodeAndNormaliseAnswer(benchmark::State& state) {
  const std::string body = Answer300();
  std::size_t bytes = 0;
  for (auto _ : state) {
    exchange::CandleData data;
    if (exchange::DecodeCandleData(body, data)) state.SkipWithError("decode failed");
    for (const Row& row : data.Data) {
      Candle raw = RawCandle("BTC-USDT", "15m", row, kFromRest);
      raw.Id = CandleId(raw);
      const std::string content = LogContent(ToStruct(raw).candle);
      const std::string stored = RowJson(*raw.Data);
      bytes += content.size() + stored.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * 300);
}
BENCHMARK(BM_DecodeAndNormaliseAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dravo::candle

BENCHMARK_MAIN();
