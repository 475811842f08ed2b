// Whether standard error is a stream of systemd's journal. systemd names the
// stream it connects in JOURNAL_STREAM as "<device>:<inode>"; when that is
// the stream on fd 2, each line written there may begin with its syslog
// priority in angle brackets ("<3>"), which journald reads and removes.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace dravo::diag {

// Syslog priorities of the entries written to standard error.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// Whether `journal_stream` (the variable's value) names the file with this
// device and inode; an empty or malformed value names none.
bool NamesStream(std::string_view journal_stream, dev_t device, ino_t inode);

// Whether standard error is the journal's stream, decided once, at the first
// call, from JOURNAL_STREAM and fstat of fd 2.
bool StderrIsJournal();

// "<3>" and so on when standard error is the journal's stream, else "".
std::string_view PriorityPrefix(Priority priority);

}  // namespace dravo::diag
