#include "conf/config_convert.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "fmt/format.h"

namespace conf {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// Go's rule for underscores in base-prefixed literals: each "_" must sit
// between digits or between the base prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

bool IsFinite(double d) { return std::isfinite(d); }

std::string TypeWord(const Value& v) {
  if (v.is_list()) return "list";
  if (v.is_map()) return "map";
  return "value";
}

}  // namespace

util::Result<int64_t> ParseInteger(std::string_view s) {
  const std::string_view original = s;
  auto syntax = [&] {
    return util::Result<int64_t>::Error(
        fmt::format("cannot parse {} as integer: invalid syntax", GoQuote(original)));
  };
  if (s.empty()) return syntax();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = Lower(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  if (s.empty() && !(prefixed && base == 8)) return syntax();  // "0x", "-", "+"
  bool underscores = false;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return syntax();
    if (magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      magnitude = limit;  // keep scanning for syntax errors
      continue;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoresOk(original)) return syntax();
  if (overflow) {
    return util::Result<int64_t>::Error(
        fmt::format("cannot parse {} as integer: value out of range", GoQuote(original)));
  }
  if (negative) {
    if (magnitude == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  return static_cast<int64_t>(magnitude);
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
    return util::Result<bool>::Error(fmt::format("cannot parse {} as boolean", GoQuote(s)));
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

std::string GoQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; invalid bytes are escaped one by one.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    uint32_t rune = len == 4 ? (c & 0x07u) : len == 3 ? (c & 0x0fu) : (c & 0x1fu);
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) valid = false;
      rune = (rune << 6) | (cc & 0x3fu);
    }
    if (valid) {
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (rune < kMin[len] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) {
        valid = false;
      }
    }
    if (!valid) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    bool printable = !(rune >= 0x80 && rune <= 0x9f) && rune != 0xad && rune != 0x2028 &&
                     rune != 0x2029 && rune != 0xfeff;
    if (printable) {
      out.append(s.substr(i, len));
    } else {
      out += fmt::format("\\u{:04x}", rune);
    }
    i += len;
  }
  out += '"';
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
