// One ticker snapshot and the loop that takes one a minute.
#include "ticker/snapshot.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "diag/line.h"
#include "exchange/rest.h"
#include "json/document.h"
#include "json/writer.h"
#include "logship/logger.h"
#include "ops/heap_release.h"
#include "ops/metrics.h"
#include "redis/client.h"
#include "runtime/channel.h"
#include "runtime/stop.h"
#include "ticker/ticker_info.h"

namespace dravo::ticker {

Task<std::pair<std::shared_ptr<exchange::RESTAPIResult>, Err>> GetAllTickerInfo(const Core& core) {
  co_return co_await core.RestInvoke(kTickersPath, "GET");
}

std::string TickerChannel() {
  const char* env = std::getenv("APP_ENV");
  std::string channel = "tickerInfo|publish";
  if (env != nullptr && std::string_view(env) == "demoEnv") channel += "-demoEnv";
  return channel;
}

bool IsUsdtSpot(const std::string& inst_id, const std::string& inst_type) {
  return inst_id.find("-USDT") != std::string::npos && inst_type == "SPOT";
}

namespace {

// A watched ticker's record: its JSON text, for the shipper and the ticker
// channel alike.
struct TickerRecord {
  std::string text;
  std::string inst_id;
  std::string id;
};

// What a snapshot read from its answer: the records of the watched USDT spot
// tickers in the answer's order, up to an item that could not be read, whose
// line then ends the snapshot once the records before it are out.
struct SnapshotRecords {
  std::vector<TickerRecord> records;
  struct ItemFailure {
    const char* prefix;
    Error error;
  };
  std::optional<ItemFailure> failure;
  // An answer of the exchange that refuses the call (a wrong key, a limit)
  // still parses, with no tickers: it is no good snapshot.
  bool good_answer = false;
};

SnapshotRecords WatchedRecords(const std::vector<json::Document>& items,
                               const std::vector<std::string>& watch_list) {
  SnapshotRecords taken;
  for (const json::Document& item : items) {
    // The item becomes a record by way of its JSON text, as any answer would.
    json::Writer encoded;
    item.WriteTo(encoded);
    if (!encoded.ok()) {
      taken.failure = SnapshotRecords::ItemFailure{"restTicker marshal err: ", *encoded.err()};
      return taken;
    }
    TickerInfoResp resp;
    if (Err bad = UnmarshalTickerInfoResp(encoded.text(), resp)) {
      taken.failure = SnapshotRecords::ItemFailure{"restTicker unmarshal err: ", *bad};
      return taken;
    }
    const TickerInfo ticker = resp.Convert();
    if (!IsUsdtSpot(ticker.InstId, ticker.InstType)) continue;
    const std::string text = TickerJson(ticker);
    for (const std::string& watched : watch_list) {
      if (watched == ticker.InstId) taken.records.push_back({text, ticker.InstId, ticker.Id});
    }
  }
  return taken;
}

// The call, its answer read, and the watched tickers' records; none when the
// snapshot ends here. The answer and its parsed document (some 2 MB in small
// pieces for a few hundred tickers) live only in this frame.
Task<std::optional<SnapshotRecords>> ReadSnapshot(CoreRef core, lease::Fence fence) {
  // A leader that lost its lease while it waited takes no snapshot.
  if (!fence.Holds()) co_return std::nullopt;
  // Starts every snapshot, whatever the request's outcome.
  diag::Println("getAllTickerInfo err: ");
  auto [result, err] = co_await GetAllTickerInfo(*core);
  // A failure has been printed by the request already; only a missing record
  // ends the snapshot, a failed one goes on with whatever body it holds.
  if (!result) {
    ops::TickerSnapshotFailed();
    co_return std::nullopt;
  }

  json::ParseResult parsed = json::Parse(result->Body);
  if (parsed.err) {
    diag::Println("restTicker err: ", *parsed.err);
    ops::TickerSnapshotFailed();
    co_return std::nullopt;
  }
  const std::vector<json::Document>& items = parsed.doc.Get("data").Items();
  diag::Println("itemList length:", items.size());

  const std::vector<std::string> watch_list = co_await core->GetScoreList(5);
  if (!fence.Holds()) co_return std::nullopt;
  SnapshotRecords taken = WatchedRecords(items, watch_list);
  taken.good_answer = !err && result->V5Response.Code == "0";
  co_return taken;
}

}  // namespace

Task<void> RestTicker(CoreRef core, lease::Fence fence) {
  std::optional<SnapshotRecords> taken = co_await ReadSnapshot(core, fence);
  // The answer and its document are freed now, before the records wait on
  // the shipper (under a backlog snapshots queue there, one a minute, each
  // holding only its few records). They lay below blocks that live on, so
  // free() kept their pages: an idle leader would hold them resident until
  // the next snapshot parses into them again.
  ops::ReleaseFreedHeap();
  if (!taken) co_return;

  std::size_t unpublished = 0;
  Err publish_err;
  for (const TickerRecord& record : taken->records) {
    // The send returns once the shipper has taken the record; the same bytes
    // are published after it. A failed PUBLISH prints nothing and the ticker
    // is still logged, but the snapshot has not reached its subscribers.
    auto log = std::make_shared<const WriteLog>(
        WriteLog{record.text, kTagPrefix + record.inst_id, record.id});
    co_await core->WriteLogChan->Send(std::move(log));
    if (Err err = co_await core->RedisCli->Publish(TickerChannel(), record.text)) {
      ++unpublished;
      publish_err = std::move(err);
    }
  }
  if (taken->failure) {
    diag::Println(taken->failure->prefix, taken->failure->error);
  }
  if (unpublished > 0) {
    logship::DefaultLogger().LogLimited(
        logship::Level::kWarning, "ticker publish failed",
        "publishing " + std::to_string(unpublished) + " of " +
            std::to_string(taken->records.size()) + " tickers on " + TickerChannel() +
            " failed, the snapshot counts as failed: " + publish_err->message);
  }
  if (taken->failure || !taken->good_answer || unpublished > 0) {
    co_return ops::TickerSnapshotFailed();
  }
  ops::TickerSnapshotDone();
}

Task<void> LoopRestTicker(CoreRef core, std::chrono::nanoseconds period, lease::Fence fence) {
  co_await RestTicker(core, fence);
  // Started only now, so the second snapshot begins one period after the
  // first one ended.
  // Each snapshot runs in a task of its own, owned by this loop: it ends
  // before the loop does. (Named: g++ 12 destroys a lambda temporary of a
  // co_await's full expression twice.)
  std::function<Task<void>(runtime::StopGroup&)> every_period =
      [core, period, fence](runtime::StopGroup& snapshots) -> Task<void> {
    runtime::PeriodicTimer timer(period);
    for (;;) {
      co_await timer.Tick();
      snapshots.Spawn(RestTicker(core, fence));
    }
  };
  co_await runtime::WithGroup(std::move(every_period));
}

}  // namespace dravo::ticker
