// The hand-over of watch lists from a scheduler's firing side to its main
// loop: a slot that holds at most one list. A newer list replaces the one
// still waiting, so a main loop that was busy takes the freshest read there is
// rather than working through lists that grew stale while it was busy.
#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace dravo::candle {

class LatestList {
 public:
  LatestList();
  LatestList(const LatestList&) = delete;
  LatestList& operator=(const LatestList&) = delete;

  // Leaves `list` for the taker, dropping any list still waiting. Never waits:
  // nobody is left waiting on a list that was replaced.
  void Put(std::vector<std::string> list);

  // The waiting list, or the next one put. For one taker at a time.
  Task<std::vector<std::string>> Take();

 private:
  std::optional<std::vector<std::string>> waiting_;
  // Wakes the taker; holds at most one wake-up while nobody waits.
  asio::experimental::channel<void(boost::system::error_code)> wake_;
};

}  // namespace dravo::candle
