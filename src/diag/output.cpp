// The gathered diagnostic output and the writes that empty it.
#include "diag/output.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>

namespace dravo::diag {

namespace {

// Past this size the gathered lines are written at once, so a burst of lines
// never holds much memory.
constexpr size_t kFlushSize = 64 * 1024;

std::atomic<int> output_fd{1};

// Only the loop's thread gathers, and only it touches the gathered text. The
// text is never destroyed, so a flush at exit finds it whatever order the
// run-time tears things down in.
thread_local bool gathering = false;
thread_local int holds = 0;  // LinesHeld alive on this thread
std::string& Gathered() {
  static auto* text = new std::string;
  return *text;
}

OutputFailureReport output_failure_report = nullptr;

// Waits until `fd` takes bytes again; false when it cannot be waited on.
bool WaitWritable(int fd) {
  pollfd wanted{fd, POLLOUT, 0};
  for (;;) {
    if (::poll(&wanted, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Writes all of `text`: 0, or the errno of the write that failed (the rest
// of the text is lost then). A descriptor inherited non-blocking (the flag
// belongs to a file description the parent may share) answers EAGAIN while
// its reader is behind: that is a wait, as for a blocking one, not a loss.
int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitWritable(fd)) continue;
      return errno;
    }
    if (n < 0) return errno;
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Lines that standard output did not take are lost: the operator learns of
// it on standard error, by whoever set the report.
void WriteLines(int fd, std::string_view text) {
  const int failed = WriteAll(fd, text);
  if (failed != 0 && output_failure_report != nullptr) output_failure_report(failed, text.size());
}

std::terminate_handler previous_terminate = nullptr;

// Lines of the turn that ends in an abort are still written.
[[noreturn]] void FlushAndTerminate() {
  FlushLines();
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

void InstallExitFlush() {
  static const bool installed = [] {
    std::atexit(FlushLines);
    previous_terminate = std::set_terminate(FlushAndTerminate);
    return true;
  }();
  (void)installed;
}

}  // namespace

void WriteLine(std::string_view line) {
  if (!gathering) {
    WriteLines(output_fd.load(std::memory_order_relaxed), line);
    return;
  }
  std::string& gathered = Gathered();
  gathered.append(line);
  if (gathered.size() >= kFlushSize) FlushLines();
}

void HandlerEnded() {
  if (holds == 0) FlushLines();
}

LinesHeld::LinesHeld() { ++holds; }

LinesHeld::~LinesHeld() {
  if (--holds == 0) FlushLines();
}

void FlushLines() {
  if (!gathering) return;  // nothing is gathered on this thread
  std::string& gathered = Gathered();
  if (gathered.empty()) return;
  const int failed = WriteAll(output_fd.load(std::memory_order_relaxed), gathered);
  const size_t size = gathered.size();
  gathered.clear();
  // A burst's room is not kept for the rest of the run.
  if (gathered.capacity() > kFlushSize) gathered.shrink_to_fit();
  // Reported once the text is cleared: the report's own write flushes first.
  if (failed != 0 && output_failure_report != nullptr) output_failure_report(failed, size);
}

void WriteError(std::string_view text) {
  FlushLines();
  WriteAll(STDERR_FILENO, text);  // a broken standard error has nowhere to be reported
}

void SetOutputFailureReport(OutputFailureReport report) { output_failure_report = report; }

void SetOutputFd(int fd) {
  FlushLines();
  output_fd.store(fd, std::memory_order_relaxed);
}

void GatherLines() {
  InstallExitFlush();
  gathering = true;
}

void StopGatheringLines() {
  FlushLines();
  gathering = false;
}

}  // namespace dravo::diag
