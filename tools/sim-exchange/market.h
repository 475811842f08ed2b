// The substitute's synthetic market: a fixed list of instruments and a smooth price curve
// per instrument. Everything is a pure function of the instrument and the time, so two
// runs (or two servers) agree on every price.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravo::tools::sim {

struct Instrument {
  std::string inst_id;    // BTC-USDT, BTC-USDT-SWAP, ...
  std::string inst_type;  // SPOT, SWAP, FUTURES
  double base_price = 0;  // level around which the price curve moves
};

// The listed instruments in a fixed order: USDT, USDC, BTC and EUR spot pairs, swaps
// and futures.
const std::vector<Instrument>& Instruments();
// A listed instrument, or a fault-injection one (instId beginning "FAULT-", treated as a
// spot pair); nullopt for anything else.
std::optional<Instrument> FindInstrument(std::string_view inst_id);

// 64-bit mixing of a text and numbers into a well-spread value.
std::uint64_t Hash(std::string_view text, std::uint64_t a = 0, std::uint64_t b = 0);
// A value in [0, 1) drawn from the hash.
double Unit(std::uint64_t hash);

// The instrument's price at Unix ms `t`: slow, medium and fast waves around the base level.
double PriceAt(const Instrument& instrument, std::int64_t t);
// A price as decimal text with as many decimals as the tick of its magnitude, trailing
// zeros removed (64000.1, 3.5, 0.00001234).
std::string FormatPrice(double price);
// A quantity as decimal text with `decimals` decimals, trailing zeros removed.
std::string FormatAmount(double amount, int decimals);

}  // namespace dravo::tools::sim
