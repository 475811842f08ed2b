// The wire side of the client, without any I/O: commands encoded as arrays of
// bulk strings (the bytes hiredis would write), replies parsed by hiredis's
// reader, and the decoding of each reply into the value its command gives back.
#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redis/result.h"

namespace dravo::redis {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// One step of a connection: a whole reply, or the error that ended the
// connection (then `reply` is empty).
struct Parsed {
  Reply reply;
  Err err;
};

// Every argument travels as its own bulk string, so any bytes are safe in it.
std::string EncodeCommand(const std::vector<std::string>& args);

// A score in plain decimal without exponent, in the fewest digits that read
// back to the same double: 1700000000000, 0.25, 1700000000000.5.
std::string FormatScore(double score);

// hiredis's reader believes the sizes a reply announces: an array header makes
// it allocate room for every element at once, and it buffers whatever comes
// until a line ends or a bulk string is whole. These bounds stop a broken or
// hostile server before it reaches the reader, so that what the client holds
// grows with the bytes actually received, never with the numbers announced.
//
// Redis itself refuses bulk strings over 512 MiB, so no genuine reply is
// longer. Our commands get arrays of a few members (a pop answers two, the
// watch list is a few hundred instruments at most): a million elements is far
// above any genuine answer and holds an array header to 8 MiB of pointers.
// Status, error and length lines of a genuine server are short.
inline constexpr uint64_t kMaxBulkBytes = uint64_t{512} << 20;
inline constexpr uint64_t kMaxAggregateElements = uint64_t{1} << 20;
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Follows the framing of the reply stream (type byte, line, bulk payload)
// ahead of the reader, and stops at the first header past a bound, or at one
// the reader would read otherwise than a server means it.
class ReplyBounds {
 public:
  // How many of the `size` bytes may go on to the reader: all of them, or,
  // once a bound is broken, those before the offending line.
  size_t Check(const char* data, size_t size);
  // Empty until a bound is broken; then what was wrong.
  const std::string& error() const { return error_; }

 private:
  enum class State { kType, kLine, kBulk };
  void EndLine();

  State state_ = State::kType;
  char type_ = 0;           // of the line being read
  std::string digits_;      // of a length line, so far
  size_t line_bytes_ = 0;   // of the line being read, so far
  bool after_cr_ = false;   // the last byte of the line was '\r'
  uint64_t bulk_left_ = 0;  // payload and its CR LF still to come
  std::string error_;
};

// Feeds bytes from the socket into hiredis's parser and takes whole replies out.
// A reply past the bounds above is a protocol error, as garbage is.
class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  void Feed(const char* data, size_t size);
  // The next whole reply; neither reply nor error while more bytes are needed.
  Parsed Next();

 private:
  redisReader* reader_;
  ReplyBounds bounds_;
};

// Decoders. An error reply becomes an Err with the server's text
// ("WRONGTYPE Operation against a key holding the wrong kind of value");
// a reply of a type the command never gives becomes an Err of the client.
Result<std::string> DecodeStatus(const redisReply& r);                // PING
Result<std::vector<std::string>> DecodeStrings(const redisReply& r);  // ZRANGE
Result<std::string> DecodeText(const redisReply& r);                  // GETSET: nil -> ""
Result<int64_t> DecodeInteger(const redisReply& r);                   // ZADD
// LMOVE, BLMOVE: nil gives none, so that an empty element stays an element.
Result<std::optional<std::string>> DecodeOptionalText(const redisReply& r);
Result<bool> DecodeSetIfAbsent(const redisReply& r);  // SET NX: OK -> true, nil -> false
Err DecodeError(const redisReply& r);  // commands whose answer only matters when it is an error

}  // namespace dravo::redis
