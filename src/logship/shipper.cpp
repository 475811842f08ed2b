// The shipper loop, the per-record task and the post task.
#include "logship/shipper.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "diag/line.h"
#include "diag/output.h"
#include "logship/collector_post.h"
#include "logship/collector_url.h"
#include "logship/logger.h"
#include "logship/pace.h"
#include "logship/posts_in_flight.h"
#include "logship/proxied_post.h"
#include "ops/metrics.h"
#include "runtime/stop.h"
#include "runtime/wait_group.h"

namespace dravo::logship {

namespace {

// Counted from the take to the end of the post, so that a stop that waits for
// the posts sees a record also between its take and the start of its post.
// Never destroyed: a take's handler that a test leaves queued is destroyed
// with the loop at exit, after the statics made later, and still counts here.
runtime::WaitGroup& InFlight() {
  static auto* in_flight = new runtime::WaitGroup;
  return *in_flight;
}

// The tasks of the posts: the shipper starts them, a stop cuts them.
runtime::StopGroup& PostTasks() {
  static runtime::StopGroup posts;
  return posts;
}

// The answer in the record form of the diagnostic lines: status text, code
// and protocol, as in &{201 Created 201 HTTP/1.1}.
std::string ResponseOperand(const CollectorAnswer& answer) {
  return diag::FormatRecordRef({answer.StatusText(), std::to_string(answer.status), answer.proto});
}

// A post that got no answer: its line with <nil>, and an error entry. One
// cause fails every record alike (no usable address, the collector down), so
// the entries of one kind of error at one address are thinned to one a
// minute; the metrics count every one. The kind is the message up to its
// first ": ", before the details that vary from post to post ("after 0 ms").
void ReportNoAnswer(const std::string& address, const std::string& url, const WriteLog& log,
                    const std::string& message) {
  diag::Println("requested, response:", url, log.Content, diag::kNil);
  const std::string kind = message.substr(0, message.find(": "));
  DefaultLogger().LogLimited(Level::kError, "log post to \"" + address + "\": " + kind, message);
}

// `landed` ends the post's count however its task ends (refused, cut, or
// never started).
Task<void> Post(WriteLogRef log, runtime::WaitGroup::Token /*landed*/) {
  // Read for every post, so a changed address takes effect with the next one.
  const char* setting = std::getenv(kCollectorSetting);
  const std::string address = setting == nullptr ? "" : setting;

  const std::string url = CollectorUrl(address, log->Tag);
  // Refused before any I/O: an address that is no plain host[:port] would
  // let the tag, which comes from outside data, choose the host.
  if (Err err = CheckCollectorAddress(address)) {
    ReportNoAnswer(address, url, *log, err->message);
    ops::LogPostRefused();
    co_return;
  }
  std::optional<PostSlot> slot = PostSlot::Take();
  if (!slot) {
    ReportNoAnswer(address, url, *log,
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
    ReportNoAnswer(address, url, *log, answer.error);
    ops::LogPostFailed();
  } else {
    diag::Println("requested, response:", url, log->Content, ResponseOperand(answer));
    ops::LogPostAnswered(answer.status);
  }
}

// The per-record task, started right after the take: its line, and its post
// in a task of its own. `taken` counts the record until its post counts it.
void StartWriteLog(const WriteLogRef& log, runtime::WaitGroup::Token /*taken*/) {
  diag::Println("start writelog: " + log->Tag + " " + log->Id);
  Process(log);
}

}  // namespace

int64_t PostsInFlight() { return InFlight().count(); }

Task<bool> WaitPostsDone(std::chrono::steady_clock::time_point deadline) {
  co_return co_await InFlight().Wait(deadline);
}

Task<void> CutPosts() {
  PostTasks().Stop();
  co_await PostTasks().WaitEnded(std::chrono::steady_clock::time_point::max());
}

Err Process(WriteLogRef log) {
  PostTasks().Spawn(Post(std::move(log), runtime::WaitGroup::Token(InFlight())));
  return std::nullopt;
}

Task<void> WriteLogProcess(CoreRef core) {
  Pace pace(kTakePause);
  for (;;) {
    WriteLogRef log = co_await core->WriteLogChan->Receive();
    const auto took = runtime::Monotonic();
    // What the loop prints from the take to the end of the pause (this
    // record's post and answer, the storage of the rows behind it) goes out
    // in one write at its end: at most a pause later than it would have gone
    // at the end of its handler.
    diag::LinesHeld held;
    StartWriteLog(log, runtime::WaitGroup::Token(InFlight()));
    co_await pace.After(took, core->WriteLogChan->waiting() > 0);
  }
}

}  // namespace dravo::logship
