// The reader of "restQueue" elements, which any program may push: whatever the text, the
// request read from it must write back to JSON that reads as the same request, and the
// candle query built from it must keep every text inside its own query value, so that no
// element can add a parameter, a path segment or a line to the request sent to the exchange.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "candle/rest_queue.h"
#include "support/check.h"

namespace {

using dravo::candle::RestQueue;

bool SameRequest(const RestQueue& a, const RestQueue& b) {
  return a.InstId == b.InstId && a.Bar == b.Bar && a.After == b.After && a.Before == b.Before &&
         a.Limit == b.Limit && a.Duration == b.Duration && a.WithWs == b.WithWs;
}

bool IsQueryByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '%' || c == '=' || c == '&';
}

// instId, bar, then limit, after and before when present, each once and in that order.
void CheckQuery(std::string_view path, const RestQueue& q) {
  constexpr std::string_view kPrefix = "/api/v5/market/candles?";
  FUZZ_CHECK(path.substr(0, kPrefix.size()) == kPrefix);
  const std::string_view query = path.substr(kPrefix.size());
  for (char c : query) FUZZ_CHECK(IsQueryByte(c));
  const std::string_view names[] = {"instId", "bar", "limit", "after", "before"};
  const bool present[] = {true, true, !q.Limit.empty(), q.After > 0, q.Before > 0};
  std::size_t pos = 0;
  for (int i = 0; i < 5; ++i) {
    if (!present[i]) continue;
    const std::size_t end = std::min(query.find('&', pos), query.size());
    const std::string_view pair = query.substr(pos, end - pos);
    FUZZ_CHECK(pair.substr(0, names[i].size() + 1) == std::string(names[i]) + "=");
    FUZZ_CHECK(pair.find('=', names[i].size() + 1) == std::string_view::npos);
    pos = end + 1;
  }
  FUZZ_CHECK(pos == query.size() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RestQueue q = dravo::candle::ReadRestQueue(text);
  dravo::candle::Show(q);

  const std::string written = dravo::candle::RestQueueJson(q);
  FUZZ_CHECK(SameRequest(dravo::candle::ReadRestQueue(written), q));

  const auto inst_id = dravo::candle::AcceptedInstId(q.InstId);
  if (!inst_id) {
    FUZZ_CHECK(q.InstId.substr(0, q.InstId.find('|')) == "USDT");
    return 0;
  }
  q.InstId = *inst_id;
  CheckQuery(dravo::candle::CandlesPathAndQuery(q), q);
  return 0;
}
