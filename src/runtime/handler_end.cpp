// The queue of work for the end of the current handler. Only the loop's
// thread queues and runs it.
#include "runtime/handler_end.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <vector>

#include "runtime/runtime.h"

namespace dravo::runtime {

namespace {

// Never destroyed: an object that leaves the queue in its destructor may be
// a static destroyed after this one would be.
std::vector<HandlerEndWork*>& Queued() {
  static auto* queued = new std::vector<HandlerEndWork*>;
  return *queued;
}

thread_local bool driven = false;
thread_local bool run_posted = false;

}  // namespace

void HandlerEndWork::QueueForHandlerEnd() {
  if (queued_) return;
  queued_ = true;
  Queued().push_back(this);
  if (driven || run_posted) return;
  run_posted = true;
  asio::post(Loop(), [] {
    run_posted = false;
    RunHandlerEnds();
  });
}

HandlerEndWork::~HandlerEndWork() {
  if (queued_) std::erase(Queued(), this);
}

void RunHandlerEnds() {
  auto& queued = Queued();
  // One at a time from the front: the work may queue more, or end (and so
  // unqueue) objects still queued.
  while (!queued.empty()) {
    HandlerEndWork* next = queued.front();
    queued.erase(queued.begin());
    next->queued_ = false;
    next->AtHandlerEnd();
  }
}

void SetHandlerEndsDriven(bool on) { driven = on; }

}  // namespace dravo::runtime
