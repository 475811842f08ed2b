// Every signed answer of the exchange is decoded as the v5 envelope, and a decoded one is
// printed in its record form: neither may fail on any body other than by an error value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exchange/envelope.h"
#include "support/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  dravo::exchange::Okexv5APIResponse response;
  if (dravo::Err err = dravo::exchange::DecodeV5Response(body, response)) {
    FUZZ_CHECK(!err->message.empty());
    return 0;
  }
  FUZZ_CHECK(!dravo::exchange::RecordForm(response).empty());
  return 0;
}
