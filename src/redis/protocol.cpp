// Command encoding, reply parsing and reply decoding.
#include "redis/protocol.h"

#include <algorithm>
#include <array>
#include <cctype>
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

// Every bound fits in fewer digits; more can only be a broken header.
constexpr size_t kMaxLengthDigits = 19;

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

void ReplyReader::Feed(const char* data, size_t size) {
  if (!bounds_.error().empty()) return;  // the connection ends at the broken bound
  redisReaderFeed(reader_, data, bounds_.Check(data, size));
}

Parsed ReplyReader::Next() {
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
    return {nullptr, MakeErr("redis: protocol error: " + std::string(reader_->errstr))};
  }
  // The replies before a broken bound still come out; then the error.
  if (reply == nullptr && !bounds_.error().empty()) {
    return {nullptr, MakeErr("redis: protocol error: " + bounds_.error())};
  }
  return {Reply(static_cast<redisReply*>(reply)), std::nullopt};
}

size_t ReplyBounds::Check(const char* data, size_t size) {
  size_t line_start = 0;  // in this piece; a line begun in an earlier piece counts from 0
  size_t i = 0;
  while (i < size && error_.empty()) {
    if (state_ == State::kBulk) {
      uint64_t skip = std::min<uint64_t>(bulk_left_, size - i);
      bulk_left_ -= skip;
      i += skip;
      if (bulk_left_ == 0) state_ = State::kType;
      continue;
    }
    const char c = data[i];
    if (state_ == State::kType) {
      line_start = i;
      if (std::string_view("+-:$*").find(c) == std::string_view::npos) {
        error_ = "unexpected reply type byte " + std::to_string(static_cast<unsigned char>(c));
        break;
      }
      type_ = c;
      digits_.clear();
      line_bytes_ = 0;
      after_cr_ = false;
      state_ = State::kLine;
    } else if (after_cr_ && c == '\n') {
      EndLine();
    } else if (++line_bytes_ > kMaxLineBytes) {
      error_ = "reply line longer than " + std::to_string(kMaxLineBytes) + " bytes";
    } else if (c == '\r') {
      after_cr_ = true;
    } else if (type_ == '$' || type_ == '*') {
      // A length is "-1" or plain digits; a CR inside it would be read as its end.
      if (after_cr_ ||
          !(std::isdigit(static_cast<unsigned char>(c)) || (c == '-' && digits_.empty()))) {
        error_ = "invalid length in reply header";
      } else if (digits_.size() == kMaxLengthDigits) {
        error_ =
            "length in reply header of more than " + std::to_string(kMaxLengthDigits) + " digits";
      }
      digits_ += c;
    } else {
      after_cr_ = false;
    }
    i++;
  }
  return error_.empty() ? size : line_start;
}

void ReplyBounds::EndLine() {
  state_ = State::kType;
  if (type_ != '$' && type_ != '*') return;
  if (digits_ == "-1") return;  // nil
  const bool bulk = type_ == '$';
  const uint64_t bound = bulk ? kMaxBulkBytes : kMaxAggregateElements;
  uint64_t n = 0;
  const char* end = std::from_chars(digits_.data(), digits_.data() + digits_.size(), n).ptr;
  if (digits_.empty() || end != digits_.data() + digits_.size()) {
    error_ = "invalid length in reply header";
  } else if (n > bound) {
    error_ = std::string(bulk ? "bulk string of " : "array of ") + digits_ +
             (bulk ? " bytes" : " elements") + ", over the bound of " + std::to_string(bound);
  } else if (bulk) {
    bulk_left_ = n + 2;
    state_ = State::kBulk;
  }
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

Result<std::optional<std::string>> DecodeOptionalText(const redisReply& r) {
  if (r.type == REDIS_REPLY_NIL) return {std::nullopt, std::nullopt};
  if (r.type != REDIS_REPLY_STRING) return {{}, Unexpected(r)};
  return {Text(r), std::nullopt};
}

Result<int64_t> DecodeInteger(const redisReply& r) {
  if (r.type != REDIS_REPLY_INTEGER) return {{}, Unexpected(r)};
  return {r.integer, std::nullopt};
}

Result<bool> DecodeSetIfAbsent(const redisReply& r) {
  if (r.type == REDIS_REPLY_NIL) return {false, std::nullopt};
  auto status = DecodeStatus(r);
  if (status.err) return {false, status.err};
  if (status.value != "OK") return {false, Unexpected(r)};
  return {true, std::nullopt};
}

Err DecodeError(const redisReply& r) {
  if (r.type == REDIS_REPLY_ERROR) return Error{Text(r)};
  return std::nullopt;
}

}  // namespace dravo::redis
