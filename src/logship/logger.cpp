// The leveled logger's line format and output.
#include "logship/logger.h"

#include "diag/output.h"
#include "json/quote.h"
#include "json/time_form.h"
#include "logship/repeat_limit.h"

namespace dravo::logship {

std::string_view LevelName(Level level) {
  switch (level) {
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

void Logger::Log(Level level, std::string_view msg) const {
  // After the diagnostic lines gathered so far, so both outputs keep their order.
  diag::WriteError(FormatEntry(std::chrono::system_clock::now(), level, msg));
}

void Logger::LogLimited(Level level, std::string_view cause, std::string_view msg) const {
  // Entries are made on the loop's thread only, so one table serves them all.
  static RepeatLimit limit;
  if (auto text = limit.Admit(cause, msg, RepeatLimit::Clock::now())) Log(level, *text);
}

const Logger& DefaultLogger() {
  static const Logger logger;
  return logger;
}

}  // namespace dravo::logship
