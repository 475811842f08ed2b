// The log shipper: takes the records that producers hand over on the main
// Core's queue, at most one per 50 ms, and posts each one to the log collector
// in tasks of its own, so a slow collector never slows the pace of taking.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/core.h"
#include "diag/error.h"
#include "runtime/runtime.h"

namespace dravo::logship {

// The pause after taking a record: at most 20 records per second.
inline constexpr std::chrono::nanoseconds kTakePause = std::chrono::milliseconds(50);

// The longest a post may take from connecting to the end of the answer. A
// collector that accepts and never answers would otherwise keep every post
// (its task, record, handle and socket) forever, 20 more each second; a
// healthy collector answers in milliseconds. How many posts may be in flight
// at once is bounded as well (posts_in_flight.h).
inline constexpr std::chrono::nanoseconds kPostTimeout = std::chrono::seconds(60);

// Serves the queue of `core` forever: takes one record, starts its task,
// sleeps kTakePause.
Task<void> WriteLogProcess(CoreRef core);

// Records taken from the queue whose post has not finished yet, in the whole
// process.
int64_t PostsInFlight();
// Waits until no record is in flight, or until `deadline`; true when none is.
Task<bool> WaitPostsDone(std::chrono::steady_clock::time_point deadline);
// For the end of a stop, once the shipper has stopped: cancels the posts still
// in flight and waits until their tasks have ended. No post starts afterwards.
Task<void> CutPosts();

// Starts the post of the record in a task of its own and returns at once
// (after CutPosts, the record is dropped). The error is always absent: a
// failed post is reported inside its task.
Err Process(WriteLogRef log);

}  // namespace dravo::logship
