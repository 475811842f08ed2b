// The availability state machine and the process's one instance of it.
#include "redis/availability.h"

#include <string_view>
#include <utility>

namespace dravo::redis {

std::optional<AvailabilityChange> Availability::Answered(Clock::time_point now) {
  if (state_ == State::kUp) return std::nullopt;
  const bool was_down = state_ == State::kDown;
  state_ = State::kUp;
  if (!was_down) return AvailabilityChange{AvailabilityChange::Kind::kFirstAnswer, {}, {}};
  return AvailabilityChange{AvailabilityChange::Kind::kBack, {}, now - down_since_};
}

std::optional<AvailabilityChange> Availability::Failed(const Error& error, Clock::time_point now) {
  if (state_ == State::kDown) return std::nullopt;
  const bool was_up = state_ == State::kUp;
  state_ = State::kDown;
  down_since_ = now;
  return AvailabilityChange{
      was_up ? AvailabilityChange::Kind::kLost : AvailabilityChange::Kind::kNeverAnswered,
      error.message,
      {}};
}

bool SaysServerAway(const Error& error) {
  // The client's own errors all begin so (connection.cpp, protocol.cpp);
  // transport errors name the dial, the read or the write that failed.
  return std::string_view(error.message).rfind("redis: ", 0) != 0;
}

namespace {

// Commands complete on the loop's thread only, so one instance serves all.
struct Watch {
  Availability availability;
  std::function<void(const AvailabilityChange&)> observer;
};

Watch& TheWatch() {
  static auto* watch = new Watch;  // outlives every client, even at exit
  return *watch;
}

void Tell(const std::optional<AvailabilityChange>& change) {
  Watch& watch = TheWatch();
  if (change && watch.observer) watch.observer(*change);
}

}  // namespace

void WatchAvailability(std::function<void(const AvailabilityChange&)> observer) {
  TheWatch().observer = std::move(observer);
}

void NoteAnswered() { Tell(TheWatch().availability.Answered(Availability::Clock::now())); }

void NoteFailed(const Error& error) {
  if (!SaysServerAway(error)) return;
  Tell(TheWatch().availability.Failed(error, Availability::Clock::now()));
}

}  // namespace dravo::redis
