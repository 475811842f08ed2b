/*
 * Builds the tag from the target's path, replacing bytes in place so that the length stays that of
 * the path without its slash: "/app/v1-x?k=1" gives "app_v1_x".
 */
#include "log-sink/tag.h"

namespace dravo::tools::sink {

namespace {

bool KeepsByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

}  // namespace

std::string TagFromTarget(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() != '/') return "";
  if (path == "/") return std::string(kDefaultTag);
  std::string tag(path.substr(1));
  for (char& c : tag) {
    if (!KeepsByte(static_cast<unsigned char>(c))) c = '_';
  }
  return tag;
}

}  // namespace dravo::tools::sink
