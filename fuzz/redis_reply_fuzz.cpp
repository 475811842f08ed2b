// Bytes from the Redis server, fed to the reply reader in two pieces split at the first
// input byte, and every whole reply run through each decoder a command uses: the reader
// either yields replies or an error, and no decoder fails on a reply of any shape.
#include <cstddef>
#include <cstdint>

#include "redis/protocol.h"
#include "support/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  const std::size_t length = size - 1;
  const std::size_t split = data[0] % (length + 1);
  dravo::redis::ReplyReader reader;
  // Replies of commands that admit every kind, within the sizes Redis itself allows.
  const dravo::redis::ReplyShape anything{63u, 31u, uint64_t{512} << 20, uint64_t{1} << 20,
                                          UINT64_MAX};
  for (int i = 0; i < 64; i++) reader.Expect(anything);
  reader.Feed(bytes, split);
  bool more = true;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) reader.Feed(bytes + split, length - split);
    while (more) {
      dravo::redis::Parsed parsed = reader.Next();
      if (parsed.err) {
        FUZZ_CHECK(!parsed.reply);
        more = false;  // the connection would be dropped here
        break;
      }
      if (!parsed.reply) break;
      const redisReply& r = *parsed.reply;
      (void)dravo::redis::DecodeStatus(r);
      (void)dravo::redis::DecodeStrings(r);
      (void)dravo::redis::DecodeText(r);
      (void)dravo::redis::DecodeInteger(r);
      (void)dravo::redis::DecodeOptionalText(r);
      (void)dravo::redis::DecodeError(r);
    }
  }
  return 0;
}
