// The process's metrics registry and its text exposition, for the endpoint
// and for tests. The working modules use metrics.h instead.
#pragma once

#include <prometheus/registry.h>

#include <string>

namespace dravo::ops {

// Every dravo_* series, made with its label values at first use.
prometheus::Registry& Registry();

// The registry and the process_* series in the Prometheus text format.
std::string Scrape();

}  // namespace dravo::ops
