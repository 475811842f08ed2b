// Requests of instances that died: the leader moves the processing list of
// every instance whose heartbeat has expired back onto the request queue, so
// that whoever consumes next serves them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runtime/runtime.h"

namespace dravo::redis {
class Client;
}

namespace dravo::lease {

// Gives the processing list of an instance by its name.
using ProcessingListName = std::function<std::string(std::string_view instance)>;

// One pass over the instances that keep a heartbeat (the set "dravo|instances"),
// except `self`: for each whose heartbeat has expired, its connections on the
// server are ended (found by their names), its processing list goes back onto
// `queue` by a script, oldest request last so that it is served first, and
// the instance leaves the set once it has no request and no connection left.
// Connections ended and each list moved are a line on standard error each.
// Returns the number of requests moved.
Task<int64_t> ReclaimOrphans(const redis::Client& client, std::string self, std::string queue,
                             ProcessingListName processing_list);

}  // namespace dravo::lease
