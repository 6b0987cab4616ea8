#include "luamods/json_decode.h"

#include <locale.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>

#include "luamods/json_encode.h"
#include "util/text.h"

namespace luamods::json {
namespace {

// Bytes that a string may hold as they are and that end no fast scan: ASCII
// from the space up, except the quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Members that a container gathers on the stack before it makes its table.
constexpr int kGathered = 32;
// Containers gather only while the stack stays below this many slots, which
// leaves room for the deepest nesting without gathering (two slots a level)
// within the interpreter's limit for a C function (LUAI_MAXCSTACK, 8000).
constexpr int kGatherStackLimit = 8000 - 2 * kMaxDepth - 100;

// strtod in the "C" locale, whatever the process's locale is (a script can
// change it with os.setlocale).
double StrtodC(const char* begin, const char* end) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(begin, end);  // strtod wants a terminated text
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

class Parser {
 public:
  Parser(lua_State* L, std::string_view text)
      : L_(L),
        begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        count_budget_(2 * text.size()) {}

  bool Document() {
    SkipSpace();
    if (!Value(0)) return false;
    SkipSpace();
    if (p_ != end_) return Unexpected("after the value");
    return true;
  }

  std::string Message() const {
    int line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < failed_at_; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    return reason_ + " at line " + std::to_string(line) + ", column " +
           std::to_string(failed_at_ - line_start + 1);
  }

 private:
  bool Fail(std::string reason) {
    reason_ = std::move(reason);
    failed_at_ = p_;
    return false;
  }

  // The byte at p_ is not what the grammar allows (or the input ends).
  bool Unexpected(const char* where = nullptr) {
    std::string reason;
    if (p_ == end_) {
      reason = "unexpected end of input";
    } else {
      const auto c = static_cast<unsigned char>(*p_);
      char buf[32];
      if (c > 0x20 && c < 0x7F) {
        snprintf(buf, sizeof buf, "unexpected character '%c'", c);
      } else {
        snprintf(buf, sizeof buf, "unexpected byte 0x%02x", c);
      }
      reason = buf;
    }
    if (where != nullptr) reason = reason + " " + where;
    return Fail(std::move(reason));
  }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Pushes the value that starts at p_ (nil for null), `depth` containers
  // deep.
  bool Value(int depth) {
    if (p_ == end_) return Unexpected();
    switch (*p_) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"':
        return String();
      case 't':
        return Literal("true", 4, [this] { lua_pushboolean(L_, 1); });
      case 'f':
        return Literal("false", 5, [this] { lua_pushboolean(L_, 0); });
      case 'n':
        return Literal("null", 4, [this] { lua_pushnil(L_); });
      default:
        if (*p_ == '-' || util::IsDigit(*p_)) return Number();
        return Unexpected();
    }
  }

  template <typename Push>
  bool Literal(const char* word, size_t len, Push push) {
    if (static_cast<size_t>(end_ - p_) < len || std::memcmp(p_, word, len) != 0) {
      return Unexpected();
    }
    p_ += len;
    push();
    return true;
  }

  // Checks the depth and steps over the opening bracket or brace.
  bool Enter(int depth) {
    if (depth > kMaxDepth) {
      return Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    if (!lua_checkstack(L_, 4)) return Fail("out of stack space");
    ++p_;
    SkipSpace();
    return true;
  }

  // Whether a container may gather its first members on the stack: then its
  // table is made at the end (or when they are more than kGathered) with room
  // for exactly those members, and never has to grow.
  bool CanGather() {
    return lua_gettop(L_) + 2 * kGathered + 4 <= kGatherStackLimit &&
           lua_checkstack(L_, 2 * kGathered + 4);
  }

  // How many more elements or members the container being read has after the
  // comma just passed, for the size of its table: counted by a quick look
  // ahead (strings skipped, nested containers stepped over), or a guess when
  // the text is cut short or the look-ahead budget, twice the text's length
  // for the whole decode, runs out. Only the size depends on it.
  int CountRest() {
    constexpr int kGuess = kGathered;
    const size_t len = std::min<size_t>(end_ - p_, count_budget_);
    int count = 1;
    int depth = 0;
    size_t i = 0;
    for (; i < len; ++i) {
      switch (p_[i]) {
        case '"':
          for (++i; i < len && p_[i] != '"'; ++i) {
            if (p_[i] == '\\') ++i;
          }
          break;
        case '[':
        case '{':
          ++depth;
          break;
        case ']':
        case '}':
          if (--depth < 0) {
            count_budget_ -= i;
            return count;
          }
          break;
        case ',':
          if (depth == 0 && count < (1 << 26)) ++count;
          break;
        default:
          break;
      }
    }
    count_budget_ -= len;
    return kGuess;
  }

  // Replaces the `count` values above `base` by an array table of them, with
  // room for `size` elements.
  void MakeArray(int base, int count, int size) {
    lua_createtable(L_, size, 0);
    for (int i = 1; i <= count; ++i) {
      lua_pushvalue(L_, base + i);
      lua_rawseti(L_, -2, i);
    }
    if (count == 0) return;  // the table is at base + 1 already
    lua_replace(L_, base + 1);
    lua_settop(L_, base + 1);
  }

  // Replaces the `count` name/value pairs above `base` by a table of them,
  // with room for `size` members. Later pairs win; nil values leave names
  // absent.
  void MakeObject(int base, int count, int size) {
    lua_createtable(L_, 0, size);
    for (int i = 0; i < count; ++i) {
      lua_pushvalue(L_, base + 1 + 2 * i);
      lua_pushvalue(L_, base + 2 + 2 * i);
      lua_rawset(L_, -3);
    }
    if (count == 0) return;  // the table is at base + 1 already
    lua_replace(L_, base + 1);
    lua_settop(L_, base + 1);
  }

  bool Array(int depth) {
    if (!Enter(depth)) return false;
    const int base = lua_gettop(L_);
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      lua_createtable(L_, 0, 0);
      return true;
    }
    bool gathering = CanGather();
    if (!gathering) lua_createtable(L_, 0, 0);
    int n = 0;  // elements so far (nulls do not count)
    for (;;) {
      SkipSpace();
      if (!Value(depth)) return false;
      if (lua_isnil(L_, -1)) {
        lua_pop(L_, 1);
      } else if (gathering) {
        ++n;
      } else {
        lua_rawseti(L_, base + 1, ++n);
      }
      SkipSpace();
      if (p_ == end_) return Unexpected();
      if (*p_ == ',') {
        ++p_;
        if (gathering && n == kGathered) {
          MakeArray(base, n, n + CountRest());
          gathering = false;
        }
      } else if (*p_ == ']') {
        ++p_;
        if (gathering) MakeArray(base, n, n);
        return true;
      } else {
        return Unexpected("in an array (expected ',' or ']')");
      }
    }
  }

  bool Object(int depth) {
    if (!Enter(depth)) return false;
    const int base = lua_gettop(L_);
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      lua_createtable(L_, 0, 0);
      return true;
    }
    bool gathering = CanGather();
    if (!gathering) lua_createtable(L_, 0, 0);
    int n = 0;  // members so far
    for (;;) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"') return Unexpected("in an object (expected a member name)");
      if (!String()) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return Unexpected("in an object (expected ':')");
      ++p_;
      SkipSpace();
      if (!Value(depth)) return false;
      ++n;
      if (!gathering) lua_rawset(L_, base + 1);  // a nil value leaves the name absent
      SkipSpace();
      if (p_ == end_) return Unexpected();
      if (*p_ == ',') {
        ++p_;
        if (gathering && n == kGathered) {
          MakeObject(base, n, n + CountRest());
          gathering = false;
        }
      } else if (*p_ == '}') {
        ++p_;
        if (gathering) MakeObject(base, n, n);
        return true;
      } else {
        return Unexpected("in an object (expected ',' or '}')");
      }
    }
  }

  // Skips the run of bytes from p_ that a string holds as they are: plain
  // ASCII and well-formed UTF-8. Stops at a quote, a backslash, a control
  // character, a malformed UTF-8 sequence or the end.
  void SkipPlain() {
    for (;;) {
      while (p_ != end_ && kPlainByte[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x80) return;
      char32_t cp;
      const size_t n = util::DecodeUtf8(std::string_view(p_, end_ - p_), &cp);
      if (n == 0) return;
      p_ += n;
    }
  }

  // The bad byte at p_ inside a string.
  bool BadStringByte() {
    if (p_ == end_) return Fail("unterminated string");
    if (static_cast<unsigned char>(*p_) < 0x20) return Fail("control character in a string");
    return Fail("invalid UTF-8 in a string");
  }

  bool String() {
    ++p_;
    const char* start = p_;
    SkipPlain();
    if (p_ != end_ && *p_ == '"') {
      lua_pushlstring(L_, start, p_ - start);
      ++p_;
      return true;
    }
    if (p_ == end_ || *p_ != '\\') return BadStringByte();
    scratch_.assign(start, p_ - start);
    for (;;) {
      if (!Escape()) return false;
      start = p_;
      SkipPlain();
      scratch_.append(start, p_ - start);
      if (p_ == end_) return BadStringByte();
      if (*p_ == '"') break;
      if (*p_ != '\\') return BadStringByte();
    }
    lua_pushlstring(L_, scratch_.data(), scratch_.size());
    ++p_;
    return true;
  }

  // The escape at p_ (a backslash), appended to scratch_.
  bool Escape() {
    if (end_ - p_ < 2) {
      p_ = end_;
      return Fail("unterminated string");
    }
    const char c = p_[1];
    char out;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out = c;
        break;
      case 'b':
        out = '\b';
        break;
      case 'f':
        out = '\f';
        break;
      case 'n':
        out = '\n';
        break;
      case 'r':
        out = '\r';
        break;
      case 't':
        out = '\t';
        break;
      case 'u':
        return UnicodeEscape();
      default:
        return Fail("invalid escape in a string");
    }
    scratch_.push_back(out);
    p_ += 2;
    return true;
  }

  // Reads "\uXXXX" at p_ into *unit.
  bool HexUnit(uint32_t* unit) {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    uint32_t v = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = util::HexValue(p_[i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    *unit = v;
    return true;
  }

  bool UnicodeEscape() {
    uint32_t cp = 0;
    if (!HexUnit(&cp)) return Fail("invalid \\u escape in a string");
    if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("unpaired surrogate escape in a string");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      p_ += 6;
      uint32_t low = 0;
      if (!HexUnit(&low) || low < 0xDC00 || low > 0xDFFF) {
        p_ -= 6;
        return Fail("unpaired surrogate escape in a string");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    util::AppendUtf8(&scratch_, cp);
    p_ += 6;
    return true;
  }

  bool Number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    if (p_ == end_ || !util::IsDigit(*p_)) return Fail("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && util::IsDigit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !util::IsDigit(*p_)) return Fail("invalid number");
      while (p_ != end_ && util::IsDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !util::IsDigit(*p_)) return Fail("invalid number");
      while (p_ != end_ && util::IsDigit(*p_)) ++p_;
    }
    if (p_ != end_ && util::IsDigit(*p_)) return Fail("invalid number (leading zero)");

    double value;
    if (integral && p_ - digits <= 15) {
      // Exact in a double: no rounding to do.
      uint64_t u = 0;
      for (const char* q = digits; q != p_; ++q) u = u * 10 + static_cast<uint64_t>(*q - '0');
      value = static_cast<double>(u);
      if (negative) value = -value;
    } else {
      auto r = std::from_chars(start, p_, value);
      if (r.ec != std::errc()) value = StrtodC(start, p_);  // beyond the range
    }
    lua_pushnumber(L_, value);
    return true;
  }

  lua_State* L_;
  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::string scratch_;  // a string with escapes, as it is decoded
  size_t count_budget_;  // bytes that CountRest may still look at
  std::string reason_;
  const char* failed_at_ = nullptr;
};

}  // namespace

bool Decode(lua_State* L, std::string_view text, std::string* error) {
  const int top = lua_gettop(L);
  Parser parser(L, text);
  if (parser.Document()) return true;
  *error = parser.Message();
  lua_settop(L, top);
  return false;
}

}  // namespace luamods::json
