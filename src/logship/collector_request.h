// The bytes of one post to the log collector: a fixed head, in the order and
// the case of the headers that posts have always carried, then the body.
#pragma once

#include <string>
#include <string_view>

namespace dravo::logship {

// Replaces `out` with the post of `body` to `target` (an encoded path) at the
// host named `host` (host[:port]). `out` keeps its capacity, so a post of a
// usual size reuses the memory of the one before.
void WriteCollectorPost(std::string& out, std::string_view target, std::string_view host,
                        std::string_view body);

}  // namespace dravo::logship
