// Work for the end of the running handler: it runs once the handler has
// returned and before any other handler, once however often it was queued,
// never for an object that is gone, and still runs when the loop is run by
// something other than RunUntilDone.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <vector>

#include "runtime/handler_end.h"
#include "runtime/runtime.h"

namespace dravo::runtime {
namespace {

class Noting final : public HandlerEndWork {
 public:
  Noting(std::vector<std::string>& notes, std::string name)
      : notes_(notes), name_(std::move(name)) {}
  using HandlerEndWork::QueueForHandlerEnd;

 private:
  void AtHandlerEnd() override { notes_.push_back(name_); }
  std::vector<std::string>& notes_;
  std::string name_;
};

// One handler posts another and queues work; the notes tell the order.
void QueueAndPost(std::vector<std::string>& notes, Noting& work, std::unique_ptr<Noting>& gone) {
  asio::post(Loop(), [&] {
    // Queued before the work: a handler posted for the work would run after it.
    asio::post(Loop(), [&] { notes.push_back("next handler"); });
    work.QueueForHandlerEnd();
    work.QueueForHandlerEnd();  // again before the end: still once
    gone->QueueForHandlerEnd();
    gone.reset();  // destroyed before the end: nothing runs for it
    notes.push_back("handler returns");
  });
}

TEST(HandlerEnd, WorkRunsOnceRightAfterItsHandlerAndNeverForAnObjectThatIsGone) {
  std::vector<std::string> notes;
  Noting work(notes, "work");
  auto gone = std::make_unique<Noting>(notes, "gone");
  RunUntilDone([&]() -> Task<void> {
    QueueAndPost(notes, work, gone);
    co_await Sleep(std::chrono::milliseconds(10));
  }());
  EXPECT_EQ(notes, (std::vector<std::string>{"handler returns", "work", "next handler"}));
}

TEST(HandlerEnd, ALoopRunOtherwiseStillRunsTheWork) {
  std::vector<std::string> notes;
  Noting work(notes, "work");
  auto gone = std::make_unique<Noting>(notes, "gone");
  QueueAndPost(notes, work, gone);
  Loop().restart();
  Loop().run();  // not the driver: the work runs in a handler of its own
  Loop().restart();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "handler returns");
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "work"), 1);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "gone"), 0);
}

}  // namespace
}  // namespace dravo::runtime
