// Start-up shared by every fuzz target: the decoders print diagnostic lines for bad input,
// and a fuzzer runs millions of inputs, so the lines go to /dev/null instead of the
// terminal (printing per input would also slow the run a hundredfold).
#include <fcntl.h>

#include "diag/line.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) dravo::diag::SetOutputFd(fd);
  return 0;
}
