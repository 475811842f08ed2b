// An append-only file of JSON lines, shared by the threads of a server: every line is
// written whole with one write(2), so readers never see half a record.
#pragma once

#include <boost/json/value.hpp>
#include <mutex>
#include <optional>
#include <string>

namespace dravo::tools {

class JsonLineFile {
 public:
  JsonLineFile() = default;  // writes nothing
  ~JsonLineFile();
  JsonLineFile(const JsonLineFile&) = delete;
  JsonLineFile& operator=(const JsonLineFile&) = delete;

  // Opens `path` for appending (created when missing); the error text on failure.
  std::optional<std::string> Open(const std::string& path);
  void Append(const boost::json::value& record);

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace dravo::tools
