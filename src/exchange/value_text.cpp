// Default text form of dynamic JSON values.
#include "exchange/value_text.h"

#include <cstdlib>
#include <vector>

#include "diag/line.h"

namespace dravo::exchange {

// Renders a JSON value as text by recursion: ValueText handles scalars, joins the texts of list
// items and hands objects to MapText, which calls it back for each member. Numbers pass through a
// double, which limits the digits kept.
double NumberValue(const json::Document& number) {
  return std::strtod(std::string(number.NumberText()).c_str(), nullptr);
}

std::string ValueText(const json::Document& value) {
  switch (value.kind()) {
    case json::Kind::kAbsent:
    case json::Kind::kNull:
      return std::string(diag::kNil);
    case json::Kind::kBool:
      return value.Bool() ? "true" : "false";
    case json::Kind::kNumber:
      return diag::FormatFloat(NumberValue(value));
    case json::Kind::kString:
      return value.String();
    case json::Kind::kArray: {
      std::vector<std::string> items;
      for (const json::Document& item : value.Items()) items.push_back(ValueText(item));
      return diag::FormatList(items);
    }
    case json::Kind::kObject: {
      JsonMap map;
      // emplace ignores a key already present, so the first of duplicate members stays.
      for (const auto& m : value.Members()) map.emplace(m.key, m.value);
      return MapText(map);
    }
  }
  return "";
}

std::string MapText(const JsonMap& map) {
  std::string out = "map[";
  for (const auto& [key, value] : map) {
    // "map[" has 4 characters, so a longer text means a pair is already there and needs a
    // separator.
    if (out.size() > 4) out += ' ';
    out += key + ":" + ValueText(value);
  }
  return out + "]";
}

}  // namespace dravo::exchange
