#include "support/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include "support/child_process.h"

namespace dravo::diag {
void SetOutputFd(int fd);  // from the diag module, linked by the tests that print
}

namespace dravo::testing {

CapturedOutput::CapturedOutput() : path_(MakeTempDir() + "/stdout") {
  fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  diag::SetOutputFd(fd_);
}

CapturedOutput::~CapturedOutput() {
  diag::SetOutputFd(1);
  close(fd_);
}

std::string CapturedOutput::Text() const { return ReadFile(path_); }

}  // namespace dravo::testing
