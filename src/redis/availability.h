// Whether the Redis server answers, as the commands of every client of the
// process find it: the outcome of each command moves one small state
// machine, and its changes (lost after a good period, back again) go to an
// observer that the application sets, which reports them. The client itself
// writes nothing about them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "diag/error.h"

namespace dravo::redis {

struct AvailabilityChange {
  enum class Kind {
    kFirstAnswer,    // the first command of the process got an answer
    kNeverAnswered,  // the first command of the process got none
    kLost,           // commands fail after a good period
    kBack,           // an answer again after failures
  };
  Kind kind;
  std::string error;                           // kLost, kNeverAnswered: why the command failed
  std::chrono::steady_clock::duration away{};  // kBack: since the first failure
  bool up() const { return kind == Kind::kFirstAnswer || kind == Kind::kBack; }
};

// The decisions, without I/O or clock of their own.
class Availability {
 public:
  using Clock = std::chrono::steady_clock;
  // A reply came, an error reply included: the server answers.
  std::optional<AvailabilityChange> Answered(Clock::time_point now);
  // A command got no reply: a failed dial, a broken connection, a time-out.
  std::optional<AvailabilityChange> Failed(const Error& error, Clock::time_point now);

 private:
  enum class State { kUnknown, kUp, kDown };
  State state_ = State::kUnknown;
  Clock::time_point down_since_{};
};

// Whether a command's error says the server did not answer. Errors the client
// makes itself when it ends a connection (a closed client, a cancelled wait)
// and protocol errors say nothing about the server being there.
bool SaysServerAway(const Error& error);

// The process's observer of changes; empty (the default): none.
void WatchAvailability(std::function<void(const AvailabilityChange&)> observer);

// Every command's outcome, from the pool.
void NoteAnswered();
void NoteFailed(const Error& error);

}  // namespace dravo::redis
