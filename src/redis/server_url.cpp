// Reading the server URL.
#include "redis/server_url.h"

#include <cctype>
#include <charconv>

#include "redis/address.h"

namespace dravo::redis {

namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kDefaultPort = "6379";

// Where the host part of `text` starts: after "://" and the last "@", if any.
size_t HostStart(std::string_view text) {
  size_t scheme_end = text.find(kSchemeEnd);
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + kSchemeEnd.size();
  size_t at = text.rfind('@');
  return at == std::string_view::npos || at < start ? start : at + 1;
}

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

}  // namespace

std::string WithoutUserinfo(std::string_view text) {
  size_t scheme_end = text.find(kSchemeEnd);
  std::string_view head =
      scheme_end == std::string_view::npos ? "" : text.substr(0, scheme_end + kSchemeEnd.size());
  return std::string(head) + std::string(text.substr(HostStart(text)));
}

Result<ServerTarget> ParseServerUrl(std::string_view text) {
  const std::string shown = WithoutUserinfo(text);
  auto fail = [&](std::string_view why) {
    return Result<ServerTarget>{{}, MakeErr("redis url " + shown + ": " + std::string(why))};
  };
  const size_t scheme_end = text.find(kSchemeEnd);
  if (scheme_end == std::string_view::npos) {
    if (text.find('@') != std::string_view::npos) {
      return fail("a user or password needs the form redis://user:password@host:port");
    }
    return {ServerTarget{std::string(text), {}, {}, {}}, std::nullopt};
  }
  const std::string_view scheme = text.substr(0, scheme_end);
  if (SchemeIs(scheme, "rediss")) {
    return fail("TLS to Redis (rediss://) is not supported; use redis://");
  }
  if (!SchemeIs(scheme, "redis")) return fail("the scheme must be redis://");

  ServerTarget target;
  const size_t host_start = HostStart(text);
  const size_t userinfo_start = scheme_end + kSchemeEnd.size();
  if (host_start > userinfo_start) {
    std::string_view userinfo = text.substr(userinfo_start, host_start - 1 - userinfo_start);
    size_t colon = userinfo.find(':');
    std::optional<std::string> user =
        PercentDecoded(colon == std::string_view::npos ? "" : userinfo.substr(0, colon));
    std::optional<std::string> password =
        PercentDecoded(colon == std::string_view::npos ? userinfo : userinfo.substr(colon + 1));
    if (!user || !password) return fail("invalid percent-encoding in the user or password");
    if (!user->empty()) target.user = std::move(*user);
    target.password = std::move(*password);
  }

  std::string_view rest = text.substr(host_start);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return fail("a query or fragment is not supported");
  }
  const size_t slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  if (authority.empty()) return fail("missing host");
  const size_t colon = authority.rfind(':');
  const size_t bracket = authority.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    authority += ":" + std::string(kDefaultPort);
  }
  auto host_port = ParseAddress(authority);
  if (host_port.err) return fail(host_port.err->message);
  target.address = std::move(authority);

  if (slash != std::string_view::npos && slash + 1 < rest.size()) {
    std::string_view db = rest.substr(slash + 1);
    int64_t index = -1;
    auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), index);
    if (ec != std::errc{} || end != db.data() + db.size() || index < 0) {
      return fail("invalid database " + std::string(db));
    }
    target.index = index;
  }
  return {std::move(target), std::nullopt};
}

}  // namespace dravo::redis
