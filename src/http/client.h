// The HTTP(S) client: one exchange per call, on the loop, through the
// process-wide connection pool. TLS certificates and host names are always
// verified; SSL_CERT_FILE, when set, names the only bundle trusted. Proxy
// environment variables apply as libcurl reads them.
#pragma once

#include "http/message.h"
#include "runtime/runtime.h"

namespace dravo::http {

// Performs the exchange. Failures come back in the response (err, failure),
// never as exceptions; only a cancelled exchange throws (operation_aborted),
// at once, its transfer taken off the pool.
Task<Response> Perform(Request request);

}  // namespace dravo::http
