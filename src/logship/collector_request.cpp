// The head of a post, written straight into the connection's buffer.
#include "logship/collector_request.h"

#include <charconv>

namespace dravo::logship {

void WriteCollectorPost(std::string& out, std::string_view target, std::string_view host,
                        std::string_view body) {
  // The answer's body is read and dropped unlooked-at, so every encoding the
  // collector might pick is as good as none.
  constexpr std::string_view kFixed =
      "\r\nUser-Agent: dravo/1.0\r\nAccept-Encoding: deflate, gzip, br, zstd\r\n"
      "Content-Type: application/json\r\nContent-Length: ";
  char length[24];
  // 24 digits hold any size_t, so the conversion cannot fail.
  char* end = std::to_chars(length, length + sizeof length, body.size()).ptr;
  out.clear();
  out.append("POST ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append(kFixed);
  out.append(length, static_cast<std::size_t>(end - length)).append("\r\n\r\n").append(body);
}

}  // namespace dravo::logship
