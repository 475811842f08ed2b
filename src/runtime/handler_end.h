// Work that waits until the handler running now has returned to the loop, and
// no longer: the loop's driver runs it before the next handler. A Redis
// connection queues its write this way, so that every command of a handler
// goes out in one write without a turn of the loop of its own (a handler
// posted to the loop runs only after the loop has looked at its descriptors
// once more, a system call).
#pragma once

namespace dravo::runtime {

class HandlerEndWork {
 public:
  // Queues AtHandlerEnd to run once, when the current handler has returned;
  // queuing again before then changes nothing.
  void QueueForHandlerEnd();

 protected:
  HandlerEndWork() = default;
  ~HandlerEndWork();  // leaves the queue: nothing runs for a destroyed object
  HandlerEndWork(const HandlerEndWork&) = delete;
  HandlerEndWork& operator=(const HandlerEndWork&) = delete;

  virtual void AtHandlerEnd() = 0;

 private:
  friend void RunHandlerEnds();
  bool queued_ = false;
};

// Runs the queued work in the order it was queued, including work queued
// meanwhile. Called by the loop's driver (RunUntilDone) after each handler;
// while no driver runs, queued work is run by a handler posted to the loop.
void RunHandlerEnds();
// Whether this thread's loop is run by that driver now.
void SetHandlerEndsDriven(bool driven);

}  // namespace dravo::runtime
