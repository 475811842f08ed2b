// The shipper loop, the per-record task and the post task.
#include "logship/shipper.h"

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "diag/line.h"
#include "logship/collector_post.h"
#include "logship/collector_url.h"
#include "logship/logger.h"
#include "logship/pace.h"
#include "logship/posts_in_flight.h"
#include "logship/proxied_post.h"
#include "ops/metrics.h"
#include "runtime/notifier.h"

namespace dravo::logship {

namespace {

// Counted from the take to the end of the post, so that a stop that waits for
// the posts sees a record also between its take and the start of its post.
int64_t in_flight = 0;
runtime::Notifier& PostEnded() {
  static runtime::Notifier notifier;
  return notifier;
}

void Landed() {
  in_flight--;
  PostEnded().NotifyAll();
}

// Ends the count of one post however its task ends, refused ones included.
struct LandsOnExit {
  LandsOnExit() = default;
  LandsOnExit(const LandsOnExit&) = delete;
  LandsOnExit& operator=(const LandsOnExit&) = delete;
  ~LandsOnExit() { Landed(); }
};

// The answer in the record form of the diagnostic lines: status text, code
// and protocol, as in &{201 Created 201 HTTP/1.1}.
std::string ResponseOperand(const CollectorAnswer& answer) {
  return diag::FormatRecordRef({answer.StatusText(), std::to_string(answer.status), answer.proto});
}

// A post that got no answer: its line with <nil>, and one error entry.
void ReportNoAnswer(const std::string& url, const WriteLog& log, const std::string& message) {
  diag::Println("requested, response:", url, log.Content, diag::kNil);
  DefaultLogger().Error(message);
}

Task<void> Post(WriteLogRef log) {
  LandsOnExit lands;
  // Read for every post, so a changed address takes effect with the next one.
  const char* setting = std::getenv(kCollectorSetting);
  const std::string address = setting == nullptr ? "" : setting;

  const std::string url = CollectorUrl(address, log->Tag);
  // Refused before any I/O: an address that is no plain host[:port] would
  // let the tag, which comes from outside data, choose the host.
  if (Err err = CheckCollectorAddress(address)) {
    ReportNoAnswer(url, *log, err->message);
    ops::LogPostRefused();
    co_return;
  }
  std::optional<PostSlot> slot = PostSlot::Take();
  if (!slot) {
    ReportNoAnswer(url, *log,
                   std::to_string(MaxPostsInFlight()) +
                       " posts to the log collector are in flight, as many as may be: the "
                       "collector is not answering, and this record is dropped");
    ops::LogPostRefused();
    co_return;
  }
  // The path of the URL: the checked address holds no "/".
  const std::string_view target = std::string_view(url).substr(url.find('/', sizeof "http://" - 1));
  // The collector answers an empty body twice; a kept connection would hand
  // the second answer to the next post.
  const bool keep_connection = !log->Content.empty();

  ops::LogPostSent();
  CollectorAnswer answer;
  if (ProxyConfigured()) {
    answer = co_await PostThroughCurl(url, log, keep_connection, kPostTimeout);
  } else {
    answer = co_await PostToCollector(address, target, log, keep_connection, kPostTimeout);
  }
  // A failure after the head (while the ignored body is read) still leaves
  // an answer; only a post that got no answer at all has failed.
  if (!answer.answered) {
    ReportNoAnswer(url, *log, answer.error);
    ops::LogPostFailed();
  } else {
    diag::Println("requested, response:", url, log->Content, ResponseOperand(answer));
    ops::LogPostAnswered(answer.status);
  }
}

// The per-record task: a plain handler on the loop, queued behind whatever
// the take started, which needs no coroutine of its own.
void StartWriteLog(const WriteLogRef& log) {
  diag::Println("start writelog: " + log->Tag + " " + log->Id);
  Process(log);
  Landed();  // the post counts from here on
}

}  // namespace

int64_t PostsInFlight() { return in_flight; }

Task<bool> WaitPostsDone(std::chrono::steady_clock::time_point deadline) {
  while (in_flight > 0 && runtime::Monotonic() < deadline) co_await PostEnded().WaitUntil(deadline);
  co_return in_flight == 0;
}

Err Process(WriteLogRef log) {
  in_flight++;
  runtime::Spawn(Post(std::move(log)));
  return std::nullopt;
}

Task<void> WriteLogProcess(CoreRef core) {
  Pace pace(kTakePause);
  for (;;) {
    WriteLogRef log = co_await core->WriteLogChan->Receive();
    const auto took = runtime::Monotonic();
    in_flight++;
    asio::post(runtime::Loop(), [log = std::move(log)] { StartWriteLog(log); });
    co_await pace.After(took, core->WriteLogChan->waiting() > 0);
  }
}

}  // namespace dravo::logship
