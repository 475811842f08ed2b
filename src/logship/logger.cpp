// The leveled logger's line format and output.
#include "logship/logger.h"

#include <unistd.h>

#include <cerrno>

#include "json/quote.h"
#include "json/time_form.h"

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
  const std::string line = FormatEntry(std::chrono::system_clock::now(), level, msg);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone; there is nowhere to report it
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

const Logger& DefaultLogger() {
  static const Logger logger;
  return logger;
}

}  // namespace dravo::logship
