// A post to the log collector through a proxy. When the environment names a
// proxy for http URLs (http_proxy, all_proxy or ALL_PROXY, as libcurl reads
// them), the post goes through libcurl, which honours them and no_proxy as it
// always has; otherwise it goes straight to the collector on the kept
// connections of collector_post.h.
#pragma once

#include <chrono>
#include <string>

#include "core/core.h"
#include "logship/collector_answer.h"
#include "runtime/runtime.h"

namespace dravo::logship {

// True when a proxy setting may apply to the collector's http URL.
bool ProxyConfigured();

// Posts the record's Content to `url` through libcurl, which reads the proxy
// settings; with `keep_connection` false its connection is not reused.
Task<CollectorAnswer> PostThroughCurl(std::string url, WriteLogRef log, bool keep_connection,
                                      std::chrono::nanoseconds timeout);

}  // namespace dravo::logship
