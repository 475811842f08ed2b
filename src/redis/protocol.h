// The wire side of the client, without any I/O: commands encoded as arrays of
// bulk strings (the bytes hiredis would write), replies parsed by hiredis's
// reader, and the decoding of each reply into the value its command gives back.
#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <memory>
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

// Feeds bytes from the socket into hiredis's parser and takes whole replies out.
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
};

// Decoders. An error reply becomes an Err with the server's text
// ("WRONGTYPE Operation against a key holding the wrong kind of value");
// a reply of a type the command never gives becomes an Err of the client.
Result<std::string> DecodeStatus(const redisReply& r);                // PING
Result<std::vector<std::string>> DecodeStrings(const redisReply& r);  // ZRANGE
Result<std::string> DecodeText(const redisReply& r);                  // GETSET: nil -> ""
Result<int64_t> DecodeInteger(const redisReply& r);                   // ZADD
Result<Popped> DecodePopped(const redisReply& r);                     // BRPOP
Err DecodeError(const redisReply& r);  // commands whose answer only matters when it is an error

}  // namespace dravo::redis
