// Recognising the journal's stream on standard error.
#include "diag/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace dravo::diag {

namespace {

bool ReadWhole(std::string_view text, uintmax_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool NamesStream(std::string_view journal_stream, dev_t device, ino_t inode) {
  const size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  uintmax_t named_device = 0, named_inode = 0;
  return ReadWhole(journal_stream.substr(0, colon), named_device) &&
         ReadWhole(journal_stream.substr(colon + 1), named_inode) &&
         named_device == static_cast<uintmax_t>(device) &&
         named_inode == static_cast<uintmax_t>(inode);
}

bool StderrIsJournal() {
  // The variable is inherited by children whose stderr is elsewhere, so it
  // counts only when it names the very stream on fd 2.
  static const bool journal = [] {
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (named == nullptr || ::fstat(STDERR_FILENO, &st) != 0) return false;
    return NamesStream(named, st.st_dev, st.st_ino);
  }();
  return journal;
}

std::string_view PriorityPrefix(Priority priority) {
  if (!StderrIsJournal()) return "";
  switch (priority) {
    case Priority::kError:
      return "<3>";
    case Priority::kWarning:
      return "<4>";
    case Priority::kInfo:
      return "<6>";
    case Priority::kDebug:
      return "<7>";
  }
  return "";
}

}  // namespace dravo::diag
