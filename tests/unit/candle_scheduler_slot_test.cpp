// The one-list slot between a scheduler's watch-list tasks and its main loop:
// a newer list replaces the waiting one, a put never waits, a take waits for
// a list and never returns one twice.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "candle/latest_list.h"
#include "runtime/runtime.h"

namespace dravo::candle {
namespace {

using namespace std::chrono_literals;
using List = std::vector<std::string>;

List Of(const char* inst_id) { return List{inst_id}; }

// Takes one list in a task of its own and keeps it in `got`.
Task<void> TakeInto(LatestList& slot, std::optional<List>& got) { got = co_await slot.Take(); }

TEST(LatestList, NewerListReplacesTheWaitingOne) {
  LatestList slot;
  runtime::RunUntilDone([](LatestList& s) -> Task<void> {
    s.Put(Of("A-USDT"));
    List newer = Of("B-USDT");
    newer.push_back("C-USDT");
    s.Put(newer);  // returns at once, like the first
    EXPECT_EQ(co_await s.Take(), newer);
  }(slot));
}

TEST(LatestList, TakeWaitsForTheNextPut) {
  LatestList slot;
  runtime::RunUntilDone([](LatestList& s) -> Task<void> {
    s.Put(Of("A-USDT"));
    EXPECT_EQ(co_await s.Take(), Of("A-USDT"));
    std::optional<List> got;
    runtime::Spawn(TakeInto(s, got));
    co_await runtime::Sleep(30ms);
    EXPECT_FALSE(got.has_value()) << "the taken list was handed out again";
    s.Put(List());  // an empty list is a list too
    co_await runtime::Sleep(1ms);
    EXPECT_EQ(got, List());
  }(slot));
}

TEST(LatestList, TwoPutsForAWaitingTakerHandOverTheNewerOnly) {
  LatestList slot;
  runtime::RunUntilDone([](LatestList& s) -> Task<void> {
    std::optional<List> first;
    runtime::Spawn(TakeInto(s, first));
    co_await runtime::Sleep(1ms);  // the taker waits now
    // Both puts come before the woken taker runs.
    s.Put(Of("OLD-USDT"));
    s.Put(Of("NEW-USDT"));
    co_await runtime::Sleep(1ms);
    EXPECT_EQ(first, Of("NEW-USDT"));
    // The second wake-up has no list left behind it: the next take waits.
    std::optional<List> second;
    runtime::Spawn(TakeInto(s, second));
    co_await runtime::Sleep(30ms);
    EXPECT_FALSE(second.has_value());
    s.Put(Of("LATER-USDT"));
    co_await runtime::Sleep(1ms);
    EXPECT_EQ(second, Of("LATER-USDT"));
  }(slot));
}

}  // namespace
}  // namespace dravo::candle
