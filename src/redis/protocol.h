// The wire side of the client, without any I/O: commands encoded as arrays of
// bulk strings (the bytes hiredis would write), replies parsed by hiredis's
// reader, and the decoding of each reply into the value its command gives back.
#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A command's wire form written in place, argument by argument: the array
// header, then every argument as its own bulk string, so any bytes are safe
// in it (the bytes hiredis's redisFormatCommandArgv writes). A command goes
// out as one text without a text of its own per argument.
class CommandWriter {
 public:
  // A command of `count` arguments, which are about `room` bytes together.
  explicit CommandWriter(std::size_t count, std::size_t room = 0);
  CommandWriter& Arg(std::string_view arg);
  CommandWriter& Arg(std::int64_t arg);  // in decimal
  // The wire form, once every argument of the count has been given; giving
  // fewer or more is a fault of the caller.
  std::string Take();

 private:
  // The first used_ bytes are the text; the rest is room not yet written.
  std::string out_;
  std::size_t used_ = 0;
  std::size_t left_;
};

// Hands the text of a command that has been queued (copied into a
// connection's outbox) back for the next CommandWriter: commands are made and
// queued one at a time on the loop's thread, so one kept text serves them all
// without an allocation each.
void KeepCommandText(std::string text);

// The wire form of the arguments, the first being the command's name.
std::string EncodeCommand(const std::vector<std::string>& args);

// A score in plain decimal without exponent, in the fewest digits that read
// back to the same double: 1700000000000, 0.25, 1700000000000.5.
std::string FormatScore(double score);

// What a command may answer, so that a reply is judged at its headers,
// before hiredis's reader allocates anything for it. hiredis believes the
// sizes a reply announces (an array header makes it allocate room for every
// element at once) and buffers whatever comes until a line ends or a bulk
// string is whole, so a broken or hostile server could otherwise make the
// client hold any amount: what it holds is bounded by the shape of the reply
// it waits for, never by the numbers announced.
enum ReplyKind : unsigned {
  kStatusKind = 1,
  kErrorKind = 2,
  kIntegerKind = 4,
  kBulkKind = 8,
  kNilKind = 16,
  kArrayKind = 32,
};

struct ReplyShape {
  unsigned kinds = 0;          // what the reply may be; an error reply always may
  unsigned element_kinds = 0;  // what the elements of an array reply may be, at any depth
  uint64_t max_bulk = 0;       // bytes of one bulk string
  uint64_t max_elements = 0;   // elements of an array reply, nested ones counted in
  uint64_t max_bytes = 0;      // the whole reply as it travels, headers included
  // Arrays nest this deep at most (1: a flat array); deeper ones are refused
  // even when element_kinds admits arrays.
  unsigned max_depth = 1;
};

// Status, error and length lines of a genuine server are short; every reply
// may be one such line, an error text.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// +OK and the like.
ReplyShape StatusReply();
// A status, or nil (SET ... NX).
ReplyShape StatusOrNilReply();
ReplyShape IntegerReply();
// A bulk string of at most `max_bulk` bytes, or nil.
ReplyShape BulkReply(uint64_t max_bulk);
// A flat array of at most `max_elements` bulk strings (or nils) of at most
// `max_bulk` bytes each, and at most `max_bytes` in all.
ReplyShape BulkArrayReply(uint64_t max_elements, uint64_t max_bulk, uint64_t max_bytes);
// A flat array of at most `max_elements` integers.
ReplyShape IntegerArrayReply(uint64_t max_elements);
// ROLE's answer: the role, then numbers and texts, arrays of them for each
// replica, all of it small.
ReplyShape RoleReply();
// What a subscribed connection receives: the confirmation of a subscription
// (kind, channel, count) and each message (kind, channel, payload), flat and
// short.
ReplyShape PushReply(uint64_t max_payload);

// Follows the framing of the reply stream (type byte, line, bulk payload)
// ahead of the reader, one expected shape per reply in order, and stops at
// the first header that breaks its reply's shape, or that the reader would
// read otherwise than a server means it. It does no I/O.
class ReplyBudget {
 public:
  // The shape of the next reply not yet announced; replies come in the order
  // of their commands.
  void Expect(const ReplyShape& shape) { expected_.push_back(shape); }
  // The shape of every reply once those expected one by one have come: for a
  // subscribed connection, whose messages come unasked.
  void ExpectEvery(const ReplyShape& shape) { standing_ = shape; }
  // How many of the `size` bytes may go on to the reader: all of them, or,
  // once the budget is broken, those before the offending header.
  size_t Check(const char* data, size_t size);
  // Empty until the budget is broken; then what was wrong.
  const std::string& error() const { return error_; }
  // A reply has begun and is not yet whole.
  bool in_reply() const { return in_reply_; }

 private:
  enum class State { kType, kLine, kBulk };
  void BeginHeader(char type);
  void EndLine();
  void EndValue();
  bool Admits(unsigned kind) const;
  void Refuse(unsigned kind);
  bool Spend(uint64_t bytes);

  std::deque<ReplyShape> expected_;
  std::optional<ReplyShape> standing_;
  ReplyShape shape_;  // of the reply under way
  bool in_reply_ = false;
  // The arrays under way, outermost first, each with its elements still to come.
  std::vector<uint64_t> arrays_;
  uint64_t elements_ = 0;     // announced so far in the reply under way
  uint64_t reply_bytes_ = 0;  // of the reply under way, so far, announced payloads included
  State state_ = State::kType;
  char type_ = 0;           // of the line being read
  std::string digits_;      // of a length line, so far
  size_t line_bytes_ = 0;   // of the line being read, so far
  bool after_cr_ = false;   // the last byte of the line was '\r'
  uint64_t bulk_left_ = 0;  // payload and its CR LF still to come
  std::string error_;
};

// Feeds bytes from the socket into hiredis's parser and takes whole replies out.
// A reply past its budget is a protocol error, as garbage is.
class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The shape of the next reply (see ReplyBudget::Expect).
  void Expect(const ReplyShape& shape) { budget_.Expect(shape); }
  void ExpectEvery(const ReplyShape& shape) { budget_.ExpectEvery(shape); }
  void Feed(const char* data, size_t size);
  // The next whole reply; neither reply nor error while more bytes are needed.
  Parsed Next();
  // A reply has begun to arrive and is not yet whole.
  bool in_reply() const { return budget_.in_reply(); }

 private:
  redisReader* reader_;
  ReplyBudget budget_;
};

// Decoders. An error reply becomes an Err with the server's text
// ("WRONGTYPE Operation against a key holding the wrong kind of value");
// a reply of a type the command never gives becomes an Err of the client.
Result<std::string> DecodeStatus(const redisReply& r);                // PING
Result<std::vector<std::string>> DecodeStrings(const redisReply& r);  // ZRANGE
Result<std::string> DecodeText(const redisReply& r);                  // GETSET: nil -> ""
Result<int64_t> DecodeInteger(const redisReply& r);                   // ZADD
Result<std::vector<int64_t>> DecodeIntegers(const redisReply& r);     // EVAL of some scripts
// LMOVE, BLMOVE: nil gives none, so that an empty element stays an element.
Result<std::optional<std::string>> DecodeOptionalText(const redisReply& r);
Result<bool> DecodeSetIfAbsent(const redisReply& r);  // SET NX: OK -> true, nil -> false
Err DecodeError(const redisReply& r);  // commands whose answer only matters when it is an error

}  // namespace dravo::redis
