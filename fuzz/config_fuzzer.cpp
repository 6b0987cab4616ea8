// libFuzzer target: the parser of one configuration file format (the build
// sets CONFIG_FORMAT to its extension). The input is the file's text. A text
// that parses gives a map no deeper than the parsers allow, and every value
// in it goes through the conversions that decoding applies.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "conf/config_convert.h"
#include "conf/parse_formats.h"

namespace {

// Converts every value under `v`; returns the number of maps and lists above
// its deepest value.
int Visit(const conf::Value& v) {
  (void)conf::ToBool(v).ok();
  (void)conf::ToInt(v).ok();
  (void)conf::ToText(v).ok();
  (void)conf::ToTextList(v).ok();
  int deepest = 0;
  if (v.is_list()) {
    for (const conf::Value& e : v.as_list()) deepest = std::max(deepest, 1 + Visit(e));
  } else if (v.is_map()) {
    for (const auto& [key, e] : v.as_map()) deepest = std::max(deepest, 1 + Visit(e));
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = conf::ParseConfigText(CONFIG_FORMAT, text);
  if (!parsed.ok()) return 0;
  if (!parsed.value().is_map()) abort();
  // HCL's repeated blocks make a list that the nesting bound does not count.
  if (Visit(parsed.value()) > conf::kMaxNestingDepth + 1) abort();
  (void)conf::Describe(parsed.value());
  return 0;
}
