// Where diagnostic lines and error text go, and when they are written. On the
// thread that runs the event loop, the lines of the handlers that run one
// after another are gathered and written together: the first line gathered
// posts a handler to the loop that writes them, so they go out once the
// handlers already queued have run, before the loop can wait. They are also
// written when the gathered text grows large and before the process exits or
// aborts; anywhere else each line is written at once. Text for standard error
// always flushes the gathered lines first, so a reader of both outputs sees
// them in the order they were made.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string_view>

namespace dravo::diag {

// Appends one whole line (newline included) to the diagnostic output.
void WriteLine(std::string_view line);

// Writes the gathered lines now.
void FlushLines();

// Writes `text` to standard error in one write(2), after the gathered lines.
void WriteError(std::string_view text);

// Where lines go; standard output unless a test redirects them to a file.
// Lines gathered for the old place are written there first.
void SetOutputFd(int fd);

// From now on lines printed on this thread are gathered and written by a
// handler posted to `loop`, which this thread runs. Undone by
// StopGatheringLines, which flushes.
void GatherLinesOn(boost::asio::io_context& loop);
void StopGatheringLines();

}  // namespace dravo::diag
