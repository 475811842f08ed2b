// What the working modules tell the metrics registry: one short call per
// event, each an atomic add on a series resolved once at start-up, so a bump
// costs a few nanoseconds and never looks a series up by name or allocates.
// Only failures whose label comes from outside (a Redis command, an
// exchange's code, a bar) find their series among the few made so far.
// Nothing here knows HTTP; the endpoint that serves the values is separate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dravo::ops {

// Ticker snapshots. A good one also becomes the time of the last good one.
void TickerSnapshotDone();
void TickerSnapshotFailed();
// The wall-clock time of the last good snapshot, none before the first.
std::optional<std::chrono::system_clock::time_point> LastGoodTickerSnapshot();

// Candle requests: taken from the queue, ended after their last row, or
// failed for one of these causes.
enum class RequestFailure {
  kRefused,   // the item names no usable instrument
  kFetch,     // no answer came, or the answer could not be read
  kExchange,  // the exchange refused it, or stayed failing through every try
};
void CandleRequestTaken();
void CandleRequestEnded();
void CandleRequestFailed(RequestFailure cause);

// Candle rows: handed to the log shipper, stored in Redis, refused by the
// price test.
void CandleRowPosted();
void CandleRowStored();
void CandleRowRefused();

// Posts to the log collector: one is in flight from sent until it is
// answered (any status) or fails without an answer.
void LogPostSent();
void LogPostAnswered(long status);
void LogPostFailed();
// A post refused before it was sent (no usable collector address, or too
// many in flight): it counts as failed, never as in flight.
void LogPostRefused();

// A Redis command that failed (transport or error reply), by its name as
// sent ("ZADD"). Called on the error path only.
void RedisCommandFailed(std::string_view command);

// Calls to the exchange, by endpoint, with their duration until the answer
// (or the failure) and, when they failed, the failure's code: the exchange's
// code, "http_<status>" when the answer carried none, "transport" when no
// answer came (exchange/answer_verdict.h). Empty: the call did not fail.
enum class Endpoint { kServerTime, kTickers, kCandles, kOther };
// The endpoint of a request path; the query is ignored.
Endpoint EndpointOf(std::string_view path);
void ExchangeCall(Endpoint endpoint, std::chrono::nanoseconds duration,
                  std::string_view failure_code);
// A candle fetch of this bar brought rows: now is the time of the last one.
void CandleFetchBroughtRows(std::string_view bar);

// Levels sampled or kept by their owners.
void SetRestQueueLength(int64_t length);
void SetOpenBacklog(int64_t open);
// The length of this instance's processing list, sampled with restQueue's.
void SetProcessingListLength(int64_t length);

// Whether Redis answers this process's commands (redis/availability.h).
void SetRedisUp(bool up);

// Leadership: whether this instance runs the ticker loop and the schedulers
// (always, for an instance without the lease), each change of that, and the
// requests moved back onto restQueue: from this instance's own processing
// list (what an earlier run left, or a lost connection moved) or from the
// lists of dead instances.
void SetLeading(bool leading);
// Whether the last SetLeading said this instance does not lead (false before any).
bool Following();
void LeadershipChanged();
enum class RecoveredFrom { kSelf, kDeadInstance };
void RequestsRecovered(RecoveredFrom from, int64_t count);

}  // namespace dravo::ops
