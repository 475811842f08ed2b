// The leveled logger's line format and output.
#include "logship/logger.h"

#include "diag/journal.h"
#include "diag/output.h"
#include "json/quote.h"
#include "json/time_form.h"
#include "logship/repeat_limit.h"

namespace dravo::logship {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
  }
  return "unknown";
}

std::string FormatEntry(std::chrono::system_clock::time_point t, Level level,
                        std::string_view msg) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  std::string line = "time=\"";
  json::AppendRfc3339(line, seconds, 0, json::LocalOffset(seconds));
  line += "\" level=";
  line += LevelName(level);
  line += " msg=";
  line += json::QuoteText(msg);
  line += '\n';
  return line;
}

namespace {

diag::Priority PriorityOf(Level level) {
  switch (level) {
    case Level::kDebug:
      return diag::Priority::kDebug;
    case Level::kInfo:
      return diag::Priority::kInfo;
    case Level::kWarning:
      return diag::Priority::kWarning;
    case Level::kError:
      return diag::Priority::kError;
  }
  return diag::Priority::kError;
}

}  // namespace

void Logger::Log(Level level, std::string_view msg) const {
  std::string line(diag::PriorityPrefix(PriorityOf(level)));
  line += FormatEntry(std::chrono::system_clock::now(), level, msg);
  // After the diagnostic lines gathered so far, so both outputs keep their order.
  diag::WriteError(line);
}

void Logger::LogLimited(Level level, std::string_view cause, std::string_view msg) const {
  // Entries are made on the loop's thread only, so one table serves them all.
  // Never destroyed: lines that standard output failed to take at exit are
  // reported through here after the statics made later are gone.
  static auto* limit = new RepeatLimit;
  if (auto text = limit->Admit(cause, msg, RepeatLimit::Clock::now())) Log(level, *text);
}

const Logger& DefaultLogger() {
  static const Logger logger;
  return logger;
}

}  // namespace dravo::logship
