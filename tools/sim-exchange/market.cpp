/*
 * Builds a synthetic market from a table of base currencies and computes prices without stored
 * state. BuildInstruments derives the listed instruments from that table once; PriceAt bends an
 * instrument's base price with three sine waves whose phases come from Hash and Unit; FormatPrice
 * and FormatAmount turn the numbers into text. Changing a hash constant, a price or the table's
 * order therefore changes what the next run serves.
 */
#include "sim-exchange/market.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace dravo::tools::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Also the divisor for pairs quoted in BTC, which keeps them in line with the USDT pairs: ETH-BTC
// is 3200 / 64000 = 0.05.
constexpr double kBtcUsd = 64000;

// Base currencies in listing order, with a reference price in USD for the best known;
// the others get a price level drawn from their name.
const std::vector<std::pair<std::string_view, double>>& Bases() {
  // The order matters: BuildInstruments takes the first 50, 20, 10 or 5 entries for some groups
  // and skips entry 0 as BTC. The table must keep at least 50 entries.
  static const std::vector<std::pair<std::string_view, double>> kBases = {
      {"BTC", kBtcUsd},    {"ETH", 3200},   {"SOL", 145},        {"XRP", 0.52},
      {"DOGE", 0.12},      {"ADA", 0.45},   {"TRX", 0.12},       {"AVAX", 28},
      {"LINK", 14},        {"DOT", 6.5},    {"TON", 5.8},        {"SHIB", 0.0000175},
      {"BCH", 380},        {"LTC", 72},     {"UNI", 7.5},        {"NEAR", 5},
      {"APT", 8.2},        {"ICP", 9},      {"ETC", 22},         {"FIL", 4.6},
      {"ATOM", 6.8},       {"ARB", 0.75},   {"OP", 1.6},         {"IMX", 1.4},
      {"STX", 1.7},        {"INJ", 21},     {"HBAR", 0.07},      {"VET", 0.025},
      {"MKR", 2300},       {"RNDR", 7},     {"GRT", 0.16},       {"AAVE", 95},
      {"ALGO", 0.14},      {"SAND", 0.3},   {"MANA", 0.3},       {"AXS", 5.5},
      {"EGLD", 30},        {"THETA", 1.3},  {"FLOW", 0.6},       {"XTZ", 0.7},
      {"CHZ", 0.07},       {"EOS", 0.55},   {"KSM", 22},         {"ZEC", 25},
      {"DASH", 23},        {"NEO", 10},     {"IOTA", 0.17},      {"XLM", 0.1},
      {"CRV", 0.3},        {"SNX", 1.5},    {"COMP", 45},        {"YFI", 5500},
      {"SUSHI", 0.7},      {"1INCH", 0.3},  {"ENS", 14},         {"LDO", 1.2},
      {"GMX", 22},         {"DYDX", 1.1},   {"PEPE", 0.0000085}, {"FLOKI", 0.00013},
      {"BONK", 0.00002},   {"WIF", 1.8},    {"JUP", 0.8},        {"PYTH", 0.3},
      {"TIA", 5},          {"SEI", 0.3},    {"SUI", 0.9},        {"BLUR", 0.2},
      {"MASK", 2.5},       {"APE", 0.7},    {"GALA", 0.02},      {"ENJ", 0.15},
      {"LRC", 0.14},       {"ZIL", 0.015},  {"ONE", 0.012},      {"CELO", 0.5},
      {"KAVA", 0.4},       {"ROSE", 0.06},  {"MINA", 0.5},       {"QNT", 65},
      {"RPL", 12},         {"SSV", 25},     {"CFX", 0.15},       {"AGIX", 0.5},
      {"FET", 1.2},        {"OCEAN", 0.6},  {"WLD", 2.2},        {"ORDI", 30},
      {"SATS", 0.0000002}, {"OKB", 42},     {"CRO", 0.09},       {"LUNA", 0.4},
      {"LUNC", 0.00008},   {"USTC", 0.015}, {"GMT", 0.15},       {"MAGIC", 0.4},
      {"ID", 0.4},         {"ARKM", 1.5},   {"CORE", 1.1},       {"BAT", 0.18},
      {"ZRX", 0.35},       {"ANKR", 0.025}, {"STORJ", 0.35},     {"SKL", 0.04},
      {"ICX", 0.15},       {"ONT", 0.2},    {"QTUM", 2.6},       {"WAVES", 1.2},
      {"IOST", 0.006},     {"RVN", 0.02},   {"KNC", 0.5},        {"BAL", 2.6},
      {"UMA", 2.2},        {"BAND", 1.1},   {"PEOPLE", 0.05}};
  return kBases;
}

std::vector<Instrument> BuildInstruments() {
  std::vector<Instrument> list;
  const auto& bases = Bases();
  for (const auto& [base, usd] : bases) list.push_back({std::string(base) + "-USDT", "SPOT", usd});
  for (const auto& [base, usd] : bases) {
    list.push_back({std::string(base) + "-USDC", "SPOT", usd * 1.0004});
  }
  // Starts at 1 because entry 0 is BTC, which would give BTC-BTC.
  for (std::size_t i = 1; i < 50; ++i) {
    list.push_back({std::string(bases[i].first) + "-BTC", "SPOT", bases[i].second / kBtcUsd});
  }
  for (std::size_t i = 0; i < 10; ++i) {
    list.push_back({std::string(bases[i].first) + "-EUR", "SPOT", bases[i].second * 0.92});
  }
  // Not spot, but quoted in USDT: the kind of item a spot filter must leave out.
  for (std::size_t i = 0; i < 20; ++i) {
    // Has the same base price and base currency as the spot pair, so PriceAt gives both the same
    // price at any time.
    list.push_back({std::string(bases[i].first) + "-USDT-SWAP", "SWAP", bases[i].second});
  }
  for (std::size_t i = 0; i < 5; ++i) {
    list.push_back({std::string(bases[i].first) + "-USD-SWAP", "SWAP", bases[i].second});
  }
  // The futures sit 1 % above spot, BTC at 64640. The 3200 repeats ETH's level from the table and
  // has to follow it.
  list.push_back({"BTC-USDT-250627", "FUTURES", kBtcUsd * 1.01});
  list.push_back({"ETH-USDT-250627", "FUTURES", 3200 * 1.01});
  return list;
}

// Text without a point is returned as it is, or 100 would shrink to 1. With a point the loop stops
// there at the latest, so 64000.0 becomes 64000.
std::string TrimZeros(std::string text) {
  if (text.find('.') == std::string::npos) return text;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

const std::vector<Instrument>& Instruments() {
  static const std::vector<Instrument> kList = BuildInstruments();
  return kList;
}

// Matching is exact and case-sensitive. A FAULT- id gets a base price from 1 up to just under 101,
// drawn from its own text, so the same id has the same price in every run.
std::optional<Instrument> FindInstrument(std::string_view inst_id) {
  for (const auto& instrument : Instruments()) {
    if (instrument.inst_id == inst_id) return instrument;
  }
  if (inst_id.rfind("FAULT-", 0) == 0) {
    return Instrument{std::string(inst_id), "SPOT", 1 + 100 * Unit(Hash(inst_id))};
  }
  return std::nullopt;
}

std::uint64_t Hash(std::string_view text, std::uint64_t a, std::uint64_t b) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  // Read as unsigned char so that bytes above 127 hash alike whether plain char is signed or not.
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  for (std::uint64_t v : {a, b}) {
    // The added constant makes a value of 0 change the hash as well, so the default arguments
    // still take part in the mixing.
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    // splitmix64 finaliser
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
  }
  return h;
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2 to the 53rd; the
// largest result stays below 1.
double Unit(std::uint64_t hash) { return static_cast<double>(hash >> 11) / 9007199254740992.0; }

// The waves last 7 days, 9 hours and 37 minutes. Their amplitudes add up to 0.059, so a price
// stays within 5.9 % of its base and above zero: BTC-USDT moves between 60224 and 67776.
double PriceAt(const Instrument& instrument, std::int64_t t) {
  // The waves depend on the base currency only, so BTC-USDT and BTC-USDC move together.
  std::string_view id = instrument.inst_id;
  std::string_view base = id.substr(0, id.find('-'));
  double x = static_cast<double>(t);
  double phase1 = 2 * kPi * Unit(Hash(base, 1));
  double phase2 = 2 * kPi * Unit(Hash(base, 2));
  double phase3 = 2 * kPi * Unit(Hash(base, 3));
  double wave = 0.04 * std::sin(2 * kPi * x / (7 * 86'400'000.0) + phase1) +
                0.015 * std::sin(2 * kPi * x / (9 * 3'600'000.0) + phase2) +
                0.004 * std::sin(2 * kPi * x / (37 * 60'000.0) + phase3);
  return instrument.base_price * (1 + wave);
}

// Needs a price above zero, since the logarithm used for small prices has no finite value at zero.
std::string FormatPrice(double price) {
  int decimals = price >= 1000 ? 1 : price >= 100 ? 2 : price >= 1 ? 4 : price >= 0.01 ? 5 : 0;
  // Here 0 stands for a price below 0.01. For 0.0000175 the logarithm rounds down to -5, which
  // gives 8 decimals: 0.00001750, trimmed to 0.0000175.
  if (decimals == 0) {
    // Small prices keep four significant digits.
    decimals = 3 - static_cast<int>(std::floor(std::log10(price)));
    if (decimals > 12) decimals = 12;
  }
  return FormatAmount(price, decimals);
}

std::string FormatAmount(double amount, int decimals) {
  char out[64];
  std::snprintf(out, sizeof out, "%.*f", decimals, amount);
  return TrimZeros(out);
}

}  // namespace dravo::tools::sim
