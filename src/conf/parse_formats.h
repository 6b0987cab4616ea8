// Parsers of the configuration file formats. Each turns the whole text of a
// file into a map Value (keys as written, entries in source order) or an error
// text that says what is wrong and where. The top level must be a mapping.
//
//   json                      nlohmann::json; numbers stay integer or float
//   toml                      toml++; dates and times become text
//   yaml, yml                 yaml-cpp; plain scalars resolved as YAML 1.2
//                             core (null, booleans, integers, floats, text)
//   properties, props, prop   key = value lines; dotted keys become nested
//                             maps; every value is text
//   hcl                       attributes, blocks (a repeated block becomes a
//                             list of maps), lists, objects, strings, numbers,
//                             booleans, comments
//
// Values are built, copied and freed recursively, so every parser refuses a
// document nested deeper than kMaxNestingDepth levels, counting each map and
// list level, each part of a dotted key (toml, properties) and each block
// label (hcl). A YAML document whose aliases refer back into themselves is
// refused, and so is one whose aliases expand it beyond kMaxYamlExpansion.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "conf/value.h"
#include "util/status.h"

namespace conf {

inline constexpr int kMaxNestingDepth = 64;
// The size that a YAML document may reach with its aliases expanded, counted
// as its scalars' bytes plus 16 per node: this, or 16 times the text's size
// when that is more.
inline constexpr size_t kMaxYamlExpansion = size_t{1} << 20;

util::Result<Value> ParseJson(std::string_view text);
util::Result<Value> ParseToml(std::string_view text);
util::Result<Value> ParseYaml(std::string_view text);
util::Result<Value> ParseProperties(std::string_view text);
util::Result<Value> ParseHcl(std::string_view text);

// The parser for a file extension (without the dot, lower case, one of the
// eight above); an error for any other extension.
util::Result<Value> ParseConfigText(std::string_view extension, std::string_view text);

// The typed value of a plain (unquoted) YAML scalar: null for "", "~" and
// null/Null/NULL; booleans for true/True/TRUE/false/False/FALSE; integers in
// Go literal syntax; floats (also .inf, -.inf, .nan); text otherwise.
Value ResolveYamlPlain(const std::string& s);

}  // namespace conf
