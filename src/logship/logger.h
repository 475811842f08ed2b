// The leveled logger: one line of text per entry on standard error, holding
// the time, the level name and the message in the key=value form that log
// tools read, for example
//   time="2026-12-21T18:00:00+08:00" level=error msg="Couldn't connect to server"
// When standard error is the journal's stream, each line begins with the
// entry's syslog priority ("<3>" for an error), so the journal files it at
// that priority (diag/journal.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace dravo::logship {

enum class Level { kDebug, kInfo, kWarning, kError };

std::string_view LevelName(Level level);  // "debug", "info", "warning", "error"

// One entry as its line, newline included. The time is written in the
// process's local zone to the second. The message is quoted with \" \\ \n \r
// \t and \xHH for the other control bytes, so an entry never spans lines.
std::string FormatEntry(std::chrono::system_clock::time_point t, Level level, std::string_view msg);

// Writes each entry with one write(2) to standard error, so entries of
// concurrent tasks never interleave, after the diagnostic lines printed
// before it.
class Logger {
 public:
  void Log(Level level, std::string_view msg) const;
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  // As Log, for an entry that may repeat: entries of the same `cause` are
  // thinned to one a minute (see RepeatLimit).
  void LogLimited(Level level, std::string_view cause, std::string_view msg) const;
};

// The process's shared logger.
const Logger& DefaultLogger();

}  // namespace dravo::logship
