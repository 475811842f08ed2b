// The process's descriptor limit. Every post, fetch and Redis connection
// holds a socket; the common soft limit of 1,024 is far below what the
// system allows most processes (the hard limit).
#pragma once

#include "diag/error.h"

namespace dravo::runtime {

// Raises the soft RLIMIT_NOFILE to the hard limit; the error tells why it
// could not be done (the limit then stays as it was).
Err RaiseDescriptorLimit();

}  // namespace dravo::runtime
