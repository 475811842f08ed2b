// Bytes from the Redis server read as the replies of commands of one shape, chosen by the
// first input bytes (the kinds a reply and its elements may be, and the bounds of a bulk,
// of an array and of the whole reply), fed in two pieces. Every reply that reaches the
// reader's output fits that shape: no kind it does not admit, no more elements, no longer
// bulk string; whatever does not fit is a protocol error before the reader holds it.
#include <cstddef>
#include <cstdint>

#include "redis/protocol.h"
#include "support/check.h"

namespace {

using dravo::redis::ReplyShape;

unsigned KindOf(int type) {
  switch (type) {
    case REDIS_REPLY_STATUS:
      return dravo::redis::kStatusKind;
    case REDIS_REPLY_ERROR:
      return dravo::redis::kErrorKind;
    case REDIS_REPLY_INTEGER:
      return dravo::redis::kIntegerKind;
    case REDIS_REPLY_STRING:
      return dravo::redis::kBulkKind;
    case REDIS_REPLY_NIL:
      return dravo::redis::kNilKind;
    case REDIS_REPLY_ARRAY:
      return dravo::redis::kArrayKind;
  }
  return 0;
}

void CheckFits(const redisReply& r, const ReplyShape& shape) {
  const unsigned kind = KindOf(r.type);
  FUZZ_CHECK(kind == dravo::redis::kErrorKind || (shape.kinds & kind) != 0);
  if (r.type == REDIS_REPLY_STRING) FUZZ_CHECK(r.len <= shape.max_bulk);
  if (r.type != REDIS_REPLY_ARRAY) return;
  FUZZ_CHECK(r.elements <= shape.max_elements);
  for (size_t i = 0; i < r.elements; i++) {
    const redisReply& item = *r.element[i];
    FUZZ_CHECK((shape.element_kinds & KindOf(item.type)) != 0);
    if (item.type == REDIS_REPLY_STRING) FUZZ_CHECK(item.len <= shape.max_bulk);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  ReplyShape shape;
  shape.kinds = data[0] & 63u;
  shape.element_kinds = data[1] & 31u;  // never arrays
  shape.max_bulk = (data[2] % 32u) * 16u;
  shape.max_elements = data[3] % 16u;
  shape.max_bytes = static_cast<uint64_t>(data[4]) * 64u;
  const char* bytes = reinterpret_cast<const char*>(data) + 6;
  const std::size_t length = size - 6;
  const std::size_t split = data[5] % (length + 1);
  dravo::redis::ReplyReader reader;
  for (int i = 0; i < 8; i++) reader.Expect(shape);
  bool more = true;
  for (int round = 0; round < 2 && more; ++round) {
    if (round == 0) reader.Feed(bytes, split);
    if (round == 1) reader.Feed(bytes + split, length - split);
    while (true) {
      dravo::redis::Parsed parsed = reader.Next();
      if (parsed.err) {
        FUZZ_CHECK(!parsed.reply);
        more = false;  // the connection would be dropped here
        break;
      }
      if (!parsed.reply) break;
      CheckFits(*parsed.reply, shape);
    }
  }
  return 0;
}
