/*
 * Appends JSON values to a file, one serialized value per line. Open must succeed first: until
 * then the descriptor is negative and Append returns without writing.
 */
#include "common/json_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstring>

namespace dravo::tools {

JsonLineFile::~JsonLineFile() {
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string> JsonLineFile::Open(const std::string& path) {
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return "cannot open " + path + ": " + std::strerror(errno);
  return std::nullopt;
}

void JsonLineFile::Append(const boost::json::value& record) {
  if (fd_ < 0) return;
  std::string line = boost::json::serialize(record);
  line.push_back('\n');
  // Held over the whole loop: a line that needs more than one write could otherwise be split by
  // another thread's line.
  std::lock_guard lock(mutex_);
  // O_APPEND keeps a regular-file write whole; the loop only guards against signals.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace dravo::tools
