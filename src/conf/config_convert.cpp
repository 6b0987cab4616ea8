#include "conf/config_convert.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "fmt/format.h"
#include "util/text.h"

namespace conf {
namespace {

bool IsFinite(double d) { return std::isfinite(d); }

std::string TypeWord(const Value& v) {
  if (v.is_list()) return "list";
  if (v.is_map()) return "map";
  return "value";
}

}  // namespace

util::Result<int64_t> ParseInteger(std::string_view s) {
  int64_t v = 0;
  switch (util::ParseInteger(s, &v)) {
    case util::IntegerError::kNone:
      return v;
    case util::IntegerError::kRange:
      return util::Result<int64_t>::Error(
          fmt::format("cannot parse {} as integer: value out of range", util::Quote(s)));
    case util::IntegerError::kSyntax:
      break;
  }
  return util::Result<int64_t>::Error(
      fmt::format("cannot parse {} as integer: invalid syntax", util::Quote(s)));
}

std::string FormatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (res.ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, res.ptr);
}

util::Result<bool> ToBool(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_bool()) return v.as_bool();
  if (v.is_int()) return v.as_int() != 0;
  if (v.is_double()) return v.as_double() != 0;
  if (v.is_string()) {
    const std::string& s = v.as_string();
    if (s.empty()) return false;
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (s == t) return true;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (s == f) return false;
    }
    return util::Result<bool>::Error(fmt::format("cannot parse {} as boolean", util::Quote(s)));
  }
  return util::Result<bool>::Error(
      fmt::format("cannot convert {} {} to boolean", TypeWord(v), Describe(v)));
}

util::Result<int64_t> ToInt(const Value& v) {
  if (v.is_null()) return int64_t{0};
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return int64_t{v.as_bool() ? 1 : 0};
  if (v.is_double()) {
    double d = std::trunc(v.as_double());
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (!IsFinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return util::Result<int64_t>::Error(fmt::format(
          "cannot convert {} to integer: value out of range", FormatNumber(v.as_double())));
    }
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    if (v.as_string().empty()) return int64_t{0};
    return ParseInteger(v.as_string());
  }
  return util::Result<int64_t>::Error(
      fmt::format("cannot convert {} {} to integer", TypeWord(v), Describe(v)));
}

util::Result<std::string> ToText(const Value& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.as_string();
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_double()) return FormatNumber(v.as_double());
  if (v.is_bool()) return std::string(v.as_bool() ? "1" : "0");
  return util::Result<std::string>::Error(
      fmt::format("cannot convert {} {} to text", TypeWord(v), Describe(v)));
}

util::Result<std::vector<std::string>> ToTextList(const Value& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.is_list()) {
    for (size_t i = 0; i < v.as_list().size(); ++i) {
      auto t = ToText(v.as_list()[i]);
      if (!t.ok()) {
        return util::Result<std::vector<std::string>>::Error(
            fmt::format("element {}: {}", i, t.status().message()));
      }
      out.push_back(std::move(t).value());
    }
    return out;
  }
  if (v.is_string()) {
    const std::string& s = v.as_string();
    if (s.empty()) return out;
    size_t start = 0;
    for (;;) {
      size_t comma = s.find(',', start);
      out.push_back(s.substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  auto t = ToText(v);
  if (!t.ok()) {
    return util::Result<std::vector<std::string>>::Error(
        fmt::format("cannot convert {} {} to a list of text", TypeWord(v), Describe(v)));
  }
  out.push_back(std::move(t).value());
  return out;
}

std::string Describe(const Value& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_double()) return FormatNumber(v.as_double());
  if (v.is_string()) return v.as_string();
  std::string out;
  if (v.is_list()) {
    out = "[";
    for (size_t i = 0; i < v.as_list().size(); ++i) {
      if (i) out += ' ';
      out += Describe(v.as_list()[i]);
    }
    return out + "]";
  }
  out = "map[";
  bool first = true;
  for (const auto& [k, e] : v.as_map()) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + Describe(e);
  }
  return out + "]";
}

}  // namespace conf
