// The bound on posts in flight. A collector that accepts posts and never
// answers holds each one, with its socket, until the post's time-out; without
// a bound those sockets would take the descriptors Redis and the exchange
// need.
#pragma once

#include <cstddef>
#include <optional>

namespace dravo::logship {

// A quarter of the soft descriptor limit in force when first asked, and never
// more than 256: a collector that answers takes milliseconds per post, so even
// this many in flight means it has stopped answering.
std::size_t MaxPostsInFlight();

// The right of one post to be in flight, given back when it is destroyed.
class PostSlot {
 public:
  // A slot, or nothing when MaxPostsInFlight posts are in flight already.
  static std::optional<PostSlot> Take();

  PostSlot(PostSlot&& other) noexcept;
  PostSlot& operator=(PostSlot&&) = delete;
  ~PostSlot();

 private:
  PostSlot() = default;
  bool held_ = true;
};

}  // namespace dravo::logship
