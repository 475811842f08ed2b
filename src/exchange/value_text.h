// The default text form of dynamic JSON values in diagnostic lines and query
// pairs: a text unchanged, a number as the shortest floating-point text,
// true/false, <nil> for null, [a b] for a list and map[k:v] with the keys in
// ascending order for an object.
#pragma once

#include <map>
#include <string>

#include "json/document.h"

namespace dravo::exchange {

// A JSON object as a map in ascending key order.
using JsonMap = std::map<std::string, json::Document>;

std::string ValueText(const json::Document& value);
std::string MapText(const JsonMap& map);

// A JSON number as the 64-bit floating-point value a decoder gives for it.
double NumberValue(const json::Document& number);

}  // namespace dravo::exchange
