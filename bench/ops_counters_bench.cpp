// What a counter bump costs the working modules, and what a scrape costs
// the loop.
#include <benchmark/benchmark.h>

#include "ops/metrics.h"
#include "ops/registry.h"

namespace {

void BM_CandleRowStored(benchmark::State& state) {
  for (auto _ : state) dravo::ops::CandleRowStored();
}
BENCHMARK(BM_CandleRowStored);

void BM_LogPostAnswered(benchmark::State& state) {
  for (auto _ : state) dravo::ops::LogPostAnswered(201);
}
BENCHMARK(BM_LogPostAnswered);

void BM_ExchangeCall(benchmark::State& state) {
  for (auto _ : state) {
    dravo::ops::ExchangeCall(dravo::ops::Endpoint::kCandles, std::chrono::milliseconds(42), "");
  }
}
BENCHMARK(BM_ExchangeCall);

void BM_Scrape(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dravo::ops::Scrape());
}
BENCHMARK(BM_Scrape);

}  // namespace

BENCHMARK_MAIN();
