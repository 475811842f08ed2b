// Checking the collector address and forming the collector URL of a record.
#include "logship/collector_url.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cctype>

namespace dravo::logship {

namespace {

Err NotPlain(std::string_view fault) {
  return MakeErr(std::string(kCollectorSetting) + " is not a plain host[:port]: it " +
                 std::string(fault));
}

// The cast is needed because isalnum is undefined for a negative char.
bool IsHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// The five-digit cap keeps value at 99999 or less, so it cannot overflow. Leading zeros count
// towards it: "00080" passes as 80, "000080" does not.
bool IsPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  long value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

namespace {

// The last address that passed the check. The address is read for every
// post and rarely changes, and its check (an authority parse) cost more than
// the rest of a post's own work; only the loop's thread posts.
std::string& LastGoodAddress() {
  static auto* last = new std::string;
  return *last;
}

Err CheckOnce(std::string_view address);

}  // namespace

Err CheckCollectorAddress(std::string_view address) {
  if (!address.empty() && address == LastGoodAddress()) return std::nullopt;
  Err err = CheckOnce(address);
  if (!err) LastGoodAddress().assign(address);
  return err;
}

namespace {

Err CheckOnce(std::string_view address) {
  if (address.empty()) {
    return MakeErr(std::string(kCollectorSetting) +
                   " is unset or empty: posts need the log collector's address, host[:port]");
  }
  if (address.find("://") != std::string_view::npos) return NotPlain("holds a scheme");
  for (char c : address) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return NotPlain("holds a space, a control character or non-ASCII");
  }
  if (address.find('@') != std::string_view::npos) return NotPlain("holds userinfo");
  if (address.find_first_of("/\\?#") != std::string_view::npos) {
    return NotPlain("holds a path, a query or a fragment");
  }
  auto authority = boost::urls::parse_authority(address);
  if (!authority || authority->has_userinfo() || authority->encoded_host().empty()) {
    return NotPlain("is no host[:port]");
  }
  switch (authority->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      break;
    case boost::urls::host_type::name: {
      const std::string_view host = authority->encoded_host();
      for (char c : host) {
        if (!IsHostNameChar(c)) return NotPlain("holds a character no host name has");
      }
      break;
    }
    default:
      return NotPlain("is no host[:port]");
  }
  if (authority->has_port() && !IsPort(authority->port())) {
    return NotPlain("has a port that is not a number from 1 to 65535");
  }
  return std::nullopt;
}

}  // namespace

std::string EncodeTagSegment(std::string_view tag) {
  // A client normalises the dot segments away, which would post to the
  // parent path instead.
  if (tag == ".") return "%2E";
  if (tag == "..") return "%2E%2E";
  // "%" is itself encoded, so a tag that already holds escapes is not taken as encoded: "a%2Fb"
  // becomes "a%252Fb".
  return boost::urls::encode(tag, boost::urls::pchars);
}

std::string CollectorUrl(std::string_view address, std::string_view tag) {
  if (CheckCollectorAddress(address)) {
    const std::string path = "/" + EncodeTagSegment(tag);
    // Only shown, never dialled; userinfo in it may be a password.
    const size_t at = address.rfind('@');
    const std::string shown = at == std::string_view::npos
                                  ? std::string(address)
                                  : "(hidden)@" + std::string(address.substr(at + 1));
    return "http://" + shown + path;
  }
  // A checked address is exactly an authority and the encoded tag exactly one
  // segment, so the URL is their text joined; the segment is encoded in place.
  constexpr std::string_view kScheme = "http://";
  if (tag == "." || tag == "..") {
    return std::string(kScheme).append(address).append("/").append(EncodeTagSegment(tag));
  }
  const size_t segment = boost::urls::encoded_size(tag, boost::urls::pchars);
  std::string url;
  url.reserve(kScheme.size() + address.size() + 1 + segment);
  url.append(kScheme).append(address).append("/");
  const size_t at = url.size();
  url.resize(at + segment);
  boost::urls::encode(url.data() + at, segment, tag, boost::urls::pchars);
  return url;
}

CollectorHost SplitCollectorAddress(std::string_view address) {
  CollectorHost where;
  std::string_view host = address;
  std::string_view port;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    host = address.substr(1, close - 1);
    if (close + 1 < address.size()) port = address.substr(close + 2);
  } else if (const size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  where.host = std::string(host);
  if (!port.empty()) {
    where.port = 0;
    for (char c : port) where.port = where.port * 10 + (c - '0');
  }
  // A leading zero or the default port does not reach the header: "127.0.0.1:080" is
  // Host: 127.0.0.1, as any client writes it.
  where.header = address.starts_with('[') ? "[" + where.host + "]" : where.host;
  if (where.port != 80) where.header += ":" + std::to_string(where.port);
  return where;
}

}  // namespace dravo::logship
