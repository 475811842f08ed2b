// Where diagnostic lines and error text go, and when they are written. On the
// thread that runs the event loop, lines are gathered and written when the
// handler that made them returns to the loop (the loop's driver says so), so
// that each handler's lines go out in one write; while a hold is taken they
// wait for its release instead, so that the lines of several handlers go out
// together. They are also written when the gathered text grows large and
// before the process exits or aborts; anywhere else each line is written at
// once. Text for standard error always flushes the gathered lines first, so a
// reader of both outputs sees them in the order they were made.
#pragma once

#include <cstddef>
#include <string_view>

namespace dravo::diag {

// Appends one whole line (newline included) to the diagnostic output.
void WriteLine(std::string_view line);

// Writes the gathered lines now.
void FlushLines();

// Writes `text` to standard error in one write(2), after the gathered lines.
void WriteError(std::string_view text);

// Called when a write of diagnostic lines failed with `error` (an errno
// value), which lost up to `lost` bytes of them; it may write to standard
// error. None is set at first.
using OutputFailureReport = void (*)(int error, std::size_t lost);
void SetOutputFailureReport(OutputFailureReport report);

// Where lines go; standard output unless a test redirects them to a file.
// Lines gathered for the old place are written there first.
void SetOutputFd(int fd);

// From now on lines printed on this thread are gathered until the driver of
// the loop this thread runs calls HandlerEnded, or a hold is released.
// Undone by StopGatheringLines, which flushes.
void GatherLines();
void StopGatheringLines();

// Called by the loop's driver each time a handler has returned: writes the
// gathered lines unless a hold is taken.
void HandlerEnded();

// While one lives, the gathered lines wait for its end (or for the size at
// which a burst is written anyway) rather than for the end of the handler
// that made them. Only for short waits on the loop's thread: the log shipper
// holds them across its pause of a few tens of milliseconds.
class LinesHeld {
 public:
  LinesHeld();
  ~LinesHeld();  // writes what was gathered meanwhile, once no hold is left
  LinesHeld(const LinesHeld&) = delete;
  LinesHeld& operator=(const LinesHeld&) = delete;
};

}  // namespace dravo::diag
