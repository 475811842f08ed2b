// Command encoding, reply parsing and reply decoding.
#include "redis/protocol.h"

#include <array>
#include <charconv>
#include <new>
#include <string_view>

namespace dravo::redis {

namespace {

std::string_view TypeName(int type) {
  switch (type) {
    case REDIS_REPLY_STRING:
      return "bulk string";
    case REDIS_REPLY_ARRAY:
      return "array";
    case REDIS_REPLY_INTEGER:
      return "integer";
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_STATUS:
      return "status";
    case REDIS_REPLY_ERROR:
      return "error";
  }
  return "unknown";
}

std::string Text(const redisReply& r) { return std::string(r.str, r.len); }

// The Err of a reply that is not what the command gives: the server's error
// text, or a note of the unexpected type.
Error Unexpected(const redisReply& r) {
  if (r.type == REDIS_REPLY_ERROR) return Error{Text(r)};
  return Error{"redis: unexpected reply type " + std::string(TypeName(r.type))};
}

}  // namespace

namespace {

void AppendCount(std::string& out, char kind, size_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out += kind;
  out.append(digits, end);
  out += "\r\n";
}

}  // namespace

// The same bytes as hiredis's redisFormatCommandArgv, which formats every
// length with sprintf: that took a tenth of the instructions of a stored
// candle.
std::string EncodeCommand(const std::vector<std::string>& args) {
  size_t size = 16;
  for (const auto& a : args) size += a.size() + 16;
  std::string encoded;
  encoded.reserve(size);
  AppendCount(encoded, '*', args.size());
  for (const auto& a : args) {
    AppendCount(encoded, '$', a.size());
    encoded += a;
    encoded += "\r\n";
  }
  return encoded;
}

std::string FormatScore(double score) {
  // The fixed form of the largest doubles has 309 digits before the point.
  std::array<char, 400> buf;
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), score, std::chars_format::fixed);
  return std::string(buf.data(), end);
}

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {
  if (reader_ == nullptr) throw std::bad_alloc();
}

ReplyReader::~ReplyReader() { redisReaderFree(reader_); }

void ReplyReader::Feed(const char* data, size_t size) { redisReaderFeed(reader_, data, size); }

Parsed ReplyReader::Next() {
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
    return {nullptr, MakeErr("redis: protocol error: " + std::string(reader_->errstr))};
  }
  return {Reply(static_cast<redisReply*>(reply)), std::nullopt};
}

Result<std::string> DecodeStatus(const redisReply& r) {
  if (r.type != REDIS_REPLY_STATUS) return {{}, Unexpected(r)};
  return {Text(r), std::nullopt};
}

Result<std::vector<std::string>> DecodeStrings(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY) return {{}, Unexpected(r)};
  std::vector<std::string> items;
  items.reserve(r.elements);
  for (size_t i = 0; i < r.elements; i++) {
    const redisReply& item = *r.element[i];
    if (item.type != REDIS_REPLY_STRING) return {{}, Unexpected(item)};
    items.push_back(Text(item));
  }
  return {std::move(items), std::nullopt};
}

Result<std::string> DecodeText(const redisReply& r) {
  if (r.type == REDIS_REPLY_NIL) return {};
  if (r.type != REDIS_REPLY_STRING) return {{}, Unexpected(r)};
  return {Text(r), std::nullopt};
}

Result<int64_t> DecodeInteger(const redisReply& r) {
  if (r.type != REDIS_REPLY_INTEGER) return {{}, Unexpected(r)};
  return {r.integer, std::nullopt};
}

Result<Popped> DecodePopped(const redisReply& r) {
  // A pop with a time-out of its own answers nil when nothing came.
  if (r.type == REDIS_REPLY_NIL) return {{}, MakeErr("redis: nil")};
  auto items = DecodeStrings(r);
  if (items.err) return {{}, items.err};
  if (items.value.size() != 2) {
    return {{}, MakeErr("redis: pop answer of " + std::to_string(items.value.size()) + " items")};
  }
  return {Popped{std::move(items.value[0]), std::move(items.value[1])}, std::nullopt};
}

Err DecodeError(const redisReply& r) {
  if (r.type == REDIS_REPLY_ERROR) return Error{Text(r)};
  return std::nullopt;
}

}  // namespace dravo::redis
