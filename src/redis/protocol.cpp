// Command encoding, reply parsing and reply decoding.
#include "redis/protocol.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

namespace dravo::redis {

namespace {

std::string_view KindName(unsigned kind) {
  switch (kind) {
    case kStatusKind:
      return "status";
    case kErrorKind:
      return "error";
    case kIntegerKind:
      return "integer";
    case kBulkKind:
      return "bulk string";
    case kNilKind:
      return "nil";
    case kArrayKind:
      return "array";
  }
  return "unknown";
}

// A type byte, a length of up to 19 digits and CR LF, with room to spare.
constexpr uint64_t kMaxHeaderBytes = 32;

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

// A bulk string's header and its CR LF, the most a count can take.
constexpr std::size_t kBulkFrame = 24;

// Writes the header of an array or a bulk string at p: its kind, the count,
// CR LF. Returns the end.
char* WriteCount(char* p, char kind, std::size_t n) {
  *p++ = kind;
  p = std::to_chars(p, p + 20, n).ptr;
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

// A text handed back by KeepCommandText; one as large as a burst's biggest
// command is not kept.
thread_local std::string kept_command_text;
constexpr std::size_t kMaxKeptCommandText = 64 * 1024;

}  // namespace

void KeepCommandText(std::string text) {
  if (text.capacity() <= kMaxKeptCommandText) kept_command_text = std::move(text);
}

CommandWriter::CommandWriter(std::size_t count, std::size_t room) : left_(count) {
  out_.swap(kept_command_text);
  out_.clear();
  out_.resize(kBulkFrame + room + count * kBulkFrame);
  used_ = static_cast<std::size_t>(WriteCount(out_.data(), '*', count) - out_.data());
}

CommandWriter& CommandWriter::Arg(std::string_view arg) {
  if (left_ == 0) throw std::logic_error("redis: a command given more arguments than it counts");
  --left_;
  // Written into the text's room, which the guess of the arguments' bytes
  // usually made large enough at the start.
  if (out_.size() - used_ < arg.size() + kBulkFrame) {
    out_.resize(std::max(used_ + arg.size() + kBulkFrame, 2 * out_.size()));
  }
  char* p = WriteCount(out_.data() + used_, '$', arg.size());
  std::memcpy(p, arg.data(), arg.size());
  p += arg.size();
  *p++ = '\r';
  *p++ = '\n';
  used_ = static_cast<std::size_t>(p - out_.data());
  return *this;
}

CommandWriter& CommandWriter::Arg(std::int64_t arg) {
  char digits[24];
  return Arg(std::string_view(digits, std::to_chars(digits, digits + sizeof digits, arg).ptr));
}

std::string CommandWriter::Take() {
  if (left_ != 0) throw std::logic_error("redis: a command given fewer arguments than it counts");
  out_.resize(used_);
  return std::move(out_);
}

// The same bytes as hiredis's redisFormatCommandArgv, which formats every
// length with sprintf: that took a tenth of the instructions of a stored
// candle.
std::string EncodeCommand(const std::vector<std::string>& args) {
  std::size_t room = 0;
  for (const auto& a : args) room += a.size();
  CommandWriter command(args.size(), room);
  for (const auto& a : args) command.Arg(a);
  return command.Take();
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
  if (!budget_.error().empty()) return;  // the connection ends at the broken budget
  redisReaderFeed(reader_, data, budget_.Check(data, size));
}

Parsed ReplyReader::Next() {
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
    return {nullptr, MakeErr("redis: protocol error: " + std::string(reader_->errstr))};
  }
  // The replies before a broken budget still come out; then the error.
  if (reply == nullptr && !budget_.error().empty()) {
    return {nullptr, MakeErr("redis: protocol error: " + budget_.error())};
  }
  return {Reply(static_cast<redisReply*>(reply)), std::nullopt};
}

ReplyShape StatusReply() { return {kStatusKind, 0, 0, 0, 0}; }

ReplyShape StatusOrNilReply() { return {kStatusKind | kNilKind, 0, 0, 0, 0}; }

ReplyShape IntegerReply() { return {kIntegerKind, 0, 0, 0, 0}; }

ReplyShape BulkReply(uint64_t max_bulk) {
  return {kBulkKind | kNilKind, 0, max_bulk, 0, max_bulk + kMaxHeaderBytes};
}

ReplyShape BulkArrayReply(uint64_t max_elements, uint64_t max_bulk, uint64_t max_bytes) {
  return {kArrayKind, kBulkKind, max_bulk, max_elements, max_bytes};
}

ReplyShape IntegerArrayReply(uint64_t max_elements) {
  return {kArrayKind, kIntegerKind, 0, max_elements, (max_elements + 1) * kMaxHeaderBytes};
}

ReplyShape PushReply(uint64_t max_payload) {
  return {kArrayKind, kBulkKind | kIntegerKind, max_payload, 3,
          3 * (max_payload + kMaxHeaderBytes)};
}

ReplyShape RoleReply() {
  ReplyShape shape{kArrayKind, kBulkKind | kIntegerKind | kArrayKind, 256, 4096, 256 * 1024};
  shape.max_depth = 3;
  return shape;
}

size_t ReplyBudget::Check(const char* data, size_t size) {
  size_t line_start = 0;  // in this piece; a line begun in an earlier piece counts from 0
  size_t i = 0;
  while (i < size && error_.empty()) {
    if (state_ == State::kBulk) {
      uint64_t skip = std::min<uint64_t>(bulk_left_, size - i);
      bulk_left_ -= skip;
      i += skip;
      if (bulk_left_ == 0) {
        state_ = State::kType;
        EndValue();
      }
      continue;
    }
    const char c = data[i];
    if (state_ == State::kType) {
      line_start = i;
      BeginHeader(c);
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
    if (error_.empty()) Spend(1);
    i++;
  }
  return error_.empty() ? size : line_start;
}

void ReplyBudget::BeginHeader(char type) {
  if (!in_reply_) {
    if (!expected_.empty()) {
      shape_ = expected_.front();
      expected_.pop_front();
    } else if (standing_) {
      shape_ = *standing_;
    } else {
      error_ = "reply without a command";
      return;
    }
    in_reply_ = true;
    arrays_.clear();
    elements_ = 0;
    reply_bytes_ = 0;
  }
  unsigned kind = 0;
  switch (type) {
    case '+':
      kind = kStatusKind;
      break;
    case '-':
      kind = kErrorKind;
      break;
    case ':':
      kind = kIntegerKind;
      break;
    case '$':
    case '*':
      break;  // bulk, array or nil: told by the length
    default:
      error_ = "unexpected reply type byte " + std::to_string(static_cast<unsigned char>(type));
      return;
  }
  if (kind != 0 && !Admits(kind)) {
    Refuse(kind);
    return;
  }
  type_ = type;
  digits_.clear();
  line_bytes_ = 0;
  after_cr_ = false;
  state_ = State::kLine;
}

void ReplyBudget::EndLine() {
  state_ = State::kType;
  if (type_ != '$' && type_ != '*') {
    EndValue();
    return;
  }
  const bool bulk = type_ == '$';
  if (digits_ == "-1") {
    if (!Admits(kNilKind)) {
      Refuse(kNilKind);
    } else {
      EndValue();
    }
    return;
  }
  uint64_t n = 0;
  const char* end = std::from_chars(digits_.data(), digits_.data() + digits_.size(), n).ptr;
  if (digits_.empty() || end != digits_.data() + digits_.size()) {
    error_ = "invalid length in reply header";
  } else if (!bulk && arrays_.size() >= shape_.max_depth) {
    error_ = "array inside an array, which the command does not answer";
  } else if (!Admits(bulk ? kBulkKind : kArrayKind)) {
    Refuse(bulk ? kBulkKind : kArrayKind);
  } else if (bulk && n > shape_.max_bulk) {
    error_ = "bulk string of " + digits_ + " bytes, over the bound of " +
             std::to_string(shape_.max_bulk);
  } else if (!bulk && n > shape_.max_elements - elements_) {
    error_ = "array of " + digits_ + " elements, over the bound of " +
             std::to_string(shape_.max_elements - elements_);
  } else if (bulk) {
    // The payload is spent at its header, so that a reply too long is
    // refused before any of it is read.
    if (!Spend(n + 2)) return;
    bulk_left_ = n + 2;
    state_ = State::kBulk;
  } else if (n == 0) {
    EndValue();
  } else {
    elements_ += n;
    arrays_.push_back(n);
  }
}

void ReplyBudget::EndValue() {
  // A value ends one element of the array around it; an array whose last
  // element ended is itself a value ended in the array around it.
  while (!arrays_.empty()) {
    if (--arrays_.back() > 0) return;
    arrays_.pop_back();
  }
  in_reply_ = false;
}

bool ReplyBudget::Admits(unsigned kind) const {
  if (!arrays_.empty()) return (shape_.element_kinds & kind) != 0;
  return kind == kErrorKind || (shape_.kinds & kind) != 0;
}

void ReplyBudget::Refuse(unsigned kind) {
  error_ = std::string(KindName(kind)) + (!arrays_.empty() ? " in an array" : " reply") +
           ", which the command does not answer";
}

bool ReplyBudget::Spend(uint64_t bytes) {
  // Every reply may be at least one whole line: an error text.
  const uint64_t bound = std::max<uint64_t>(shape_.max_bytes, kMaxLineBytes + kMaxHeaderBytes);
  reply_bytes_ += bytes;
  if (reply_bytes_ <= bound) return true;
  error_ = "reply of more than " + std::to_string(bound) + " bytes";
  return false;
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

Result<std::vector<int64_t>> DecodeIntegers(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY) return {{}, Unexpected(r)};
  std::vector<int64_t> values;
  values.reserve(r.elements);
  for (size_t i = 0; i < r.elements; i++) {
    const redisReply& item = *r.element[i];
    if (item.type != REDIS_REPLY_INTEGER) return {{}, Unexpected(item)};
    values.push_back(item.integer);
  }
  return {std::move(values), std::nullopt};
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
