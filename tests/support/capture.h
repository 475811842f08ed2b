// Captures the diagnostic lines printed while it lives, in a temporary file.
#pragma once

#include <string>

namespace dravo::testing {

class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();  // restores standard output
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Everything printed so far.
  std::string Text() const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace dravo::testing
