// Reading the server URL.
#include "redis/server_url.h"

#include <cctype>
#include <charconv>

#include "redis/address.h"

namespace dravo::redis {

namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kDefaultPort = "6379";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool SchemeIs(std::string_view scheme, std::string_view want) {
  if (scheme.size() != want.size()) return false;
  for (size_t i = 0; i < scheme.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != want[i]) return false;
  }
  return true;
}

// A scheme as URLs write one: a letter, then letters, digits, "+", "-", ".".
bool WellFormedScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

Result<ServerTarget> Fail(std::string why) { return {{}, MakeErr(std::move(why))}; }

// The database of a URL's path ("/15"): digits only, within the server's range.
Result<int64_t> ReadDatabase(std::string_view db) {
  int64_t index = -1;
  auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), index);
  if (db.front() == '-' || ec != std::errc{} || end != db.data() + db.size() || index < 0 ||
      index > kMaxDatabase) {
    return {{}, MakeErr("the database is not a number from 0 to " + std::to_string(kMaxDatabase))};
  }
  return {index, std::nullopt};
}

}  // namespace

std::string ShownScheme(std::string_view text) {
  const size_t scheme_end = text.find(kSchemeEnd);
  if (scheme_end == std::string_view::npos) return "";
  const std::string_view scheme = text.substr(0, scheme_end);
  if (!WellFormedScheme(scheme)) return "";
  return std::string(text.substr(0, scheme_end + kSchemeEnd.size()));
}

Result<ServerTarget> ParseServerUrl(std::string_view text) {
  const size_t scheme_end = text.find(kSchemeEnd);
  if (scheme_end == std::string_view::npos) {
    if (text.find('@') != std::string_view::npos) {
      return Fail("a user or password needs the form redis://user:password@host:port");
    }
    auto host_port = ParseAddress(text);
    if (host_port.err) return Fail(host_port.err->message);
    return {ServerTarget{std::string(text), {}, {}, {}, false}, std::nullopt};
  }
  const std::string_view scheme = text.substr(0, scheme_end);
  ServerTarget target;
  target.tls = SchemeIs(scheme, "rediss");
  if (!target.tls && !SchemeIs(scheme, "redis")) {
    return Fail("the scheme must be redis:// or rediss://");
  }

  const size_t userinfo_start = scheme_end + kSchemeEnd.size();
  const size_t at = text.rfind('@');
  const size_t host_start =
      at == std::string_view::npos || at < userinfo_start ? userinfo_start : at + 1;
  if (host_start > userinfo_start) {
    std::string_view userinfo = text.substr(userinfo_start, host_start - 1 - userinfo_start);
    size_t colon = userinfo.find(':');
    std::optional<std::string> user =
        PercentDecoded(colon == std::string_view::npos ? "" : userinfo.substr(0, colon));
    std::optional<std::string> password =
        PercentDecoded(colon == std::string_view::npos ? userinfo : userinfo.substr(colon + 1));
    if (!user || !password) return Fail("invalid percent-encoding in the user or password");
    if (!user->empty()) target.user = std::move(*user);
    target.password = std::move(*password);
  }

  std::string_view rest = text.substr(host_start);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return Fail("a query or fragment is not supported");
  }
  const size_t slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    authority += ":" + std::string(kDefaultPort);
  }
  auto host_port = ParseAddress(authority);
  if (host_port.err) return Fail(host_port.err->message);
  target.address = std::move(authority);

  if (slash != std::string_view::npos && slash + 1 < rest.size()) {
    auto index = ReadDatabase(rest.substr(slash + 1));
    if (index.err) return Fail(index.err->message);
    target.index = index.value;
  }
  return {std::move(target), std::nullopt};
}

}  // namespace dravo::redis
