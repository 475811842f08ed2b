// Forming the collector URL of a record.
#include "logship/collector_url.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace dravo::logship {

std::string EncodeTagSegment(std::string_view tag) {
  // A client normalises the dot segments away, which would post to the
  // parent path instead.
  if (tag == ".") return "%2E";
  if (tag == "..") return "%2E%2E";
  return boost::urls::encode(tag, boost::urls::pchars);
}

std::string CollectorUrl(std::string_view address, std::string_view tag) {
  std::string url = "http://";
  url += address;
  url += '/';
  url += EncodeTagSegment(tag);
  return url;
}

}  // namespace dravo::logship
