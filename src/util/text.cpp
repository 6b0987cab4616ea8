/*
 * Decodes, escapes, formats and parses text, with results going into the caller's string or output
 * variable. The JSON and Go-style writers share one plan: bytes below 0x80 are settled by a test
 * or a switch, and anything higher goes through DecodeUtf8, whose length 0 means "treat one byte
 * as bad and go on", so neither loop can stall. ParseInteger and the case comparisons fold letters
 * with the constexpr ASCII helpers, which makes them independent of the locale. Only the time
 * formatter depends on process state.
 */
#include "util/text.h"

#include <cstdio>

namespace util {

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperAscii(c);
  return out;
}

// Folding never changes a length, so unequal sizes settle the answer before any byte is read.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// The lead byte gives the sequence length, its payload bits and the smallest code point that needs
// this length; each further byte adds six bits. For E2 82 AC, c goes 0x2, 0x82, 0x20AC. `*cp` is
// written only on success.
size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  char32_t c;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, c = b0 & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above cannot start a sequence.
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of the view.
  if (len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(i);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // The bit patterns alone let bad values through: C0 AF decodes to 0x2F, below the two-byte
  // minimum 0x80, and ED A0 80 to the surrogate 0xD800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

// Nothing here checks `cp`. The lead byte carries the length mark and the top bits, the others six
// bits each: 0xE9 becomes 0xC0|0x03 and 0x80|0x29, that is C3 A9.
void AppendUtf8(std::string* out, char32_t cp) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out->append(buf, n);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for the ASCII bytes that a JSON string escapes.
constexpr bool JsonNeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

void AppendJsonEscape(std::string* out, unsigned char c) {
  switch (c) {
    case '"':
      out->append("\\\"");
      return;
    case '\\':
      out->append("\\\\");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out->append(esc, sizeof esc);
    }
  }
}

// Code points that Go's %q writes as escapes: C1 controls, the soft hyphen,
// format characters (zero-width, bidirectional, invisible operators, the byte
// order mark, interlinear annotations) and non-characters.
bool IsHiddenCodePoint(char32_t c) {
  // The test with 0xFFFE matches the last two code points of every plane, such as U+1FFFE and
  // U+10FFFF.
  return (c >= 0x80 && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF);
}

void AppendHexByte(std::string* out, unsigned char c) {
  const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
  out->append(esc, sizeof esc);
}

}  // namespace

// Bytes that need no change are not copied one by one: `run` marks where they began, and they are
// appended in one piece before the next escape or at the end.
void AppendJsonString(std::string* out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (!JsonNeedsEscape(c)) {
        ++i;
        continue;
      }
      out->append(s.data() + run, i - run);
      AppendJsonEscape(out, c);
      run = ++i;
      continue;
    }
    char32_t cp;
    const size_t len = DecodeUtf8(s.substr(i), &cp);
    if (len == 0) {
      out->append(s.data() + run, i - run);
      out->append("\\ufffd");
      // Skips a single byte, not the presumed length, so a good character right after a broken
      // sequence survives. A cut-short E2 82 therefore yields two replacements.
      run = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out->append(s.data() + run, i - run);
      out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      run = i;
      continue;
    }
    i += len;
  }
  out->append(s.data() + run, n - run);
  out->push_back('"');
}

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Advanced before the switch because each `continue` in it goes straight to the next round
      // of the for loop.
      ++i;
      switch (c) {
        case '"':
          *out += "\\\"";
          continue;
        case '\\':
          *out += "\\\\";
          continue;
        case '\a':
          *out += "\\a";
          continue;
        case '\b':
          *out += "\\b";
          continue;
        case '\f':
          *out += "\\f";
          continue;
        case '\n':
          *out += "\\n";
          continue;
        case '\r':
          *out += "\\r";
          continue;
        case '\t':
          *out += "\\t";
          continue;
        case '\v':
          *out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7F) {
        AppendHexByte(out, c);
      } else {
        out->push_back(static_cast<char>(c));
      }
      continue;
    }
    char32_t cp;
    const size_t len = DecodeUtf8(s.substr(i), &cp);
    if (len == 0) {
      AppendHexByte(out, c);
      ++i;
    } else if (IsHiddenCodePoint(cp)) {
      char buf[16];
      // Ten characters at most ("\U0010ffff"), so the result fits `buf` with its terminator.
      const int n = std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08x" : "\\u%04x",
                                  static_cast<unsigned>(cp));
      out->append(buf, static_cast<size_t>(n));
      i += len;
    } else {
      out->append(s.substr(i, len));
      i += len;
    }
  }
  out->push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s);
  return out;
}

std::string FormatRfc3339Local(std::time_t secs) {
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) gmtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // tm_gmtoff counts seconds east of UTC: 19800 gives 330 minutes, written +05:30. Seconds within
  // an offset are dropped.
  long offset_minutes = tm.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    out.push_back('Z');
    return out;
  }
  const char sign = offset_minutes < 0 ? '-' : '+';
  // The sign comes off first because division and remainder would each keep it: -90 must give 1
  // and 30, not -1 and -30.
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset_minutes / 60,
                    offset_minutes % 60);
  out.append(buf, static_cast<size_t>(n));
  return out;
}

IntegerError ParseInteger(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntegerError::kSyntax;
  int base = 10;
  // A lone "0" fails the size test and is read as decimal. "010" loses one zero and is read as
  // octal 10, which is 8.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = ToLowerAscii(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
      s.remove_prefix(2);
      if (s.empty()) return IntegerError::kSyntax;  // "0x" alone
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The negative side reaches one further, so that -9223372036854775808 is accepted.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (const char ch : s) {
    const char c = ToLowerAscii(ch);
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return IntegerError::kSyntax;
    }
    // Letters pass the digit test above in every base; this turns away "12a" (10 in base 10) and
    // "08" (8 in base 8).
    if (d >= base) return IntegerError::kSyntax;
    const auto ud = static_cast<uint64_t>(d);
    const auto ub = static_cast<uint64_t>(base);
    // Rearranged from magnitude * base + d > limit, which could itself wrap. With the positive
    // limit and magnitude 922337203685477580, digit 7 passes, while 8 lowers the quotient to
    // ...579 and overflows.
    if (overflow || magnitude > (limit - ud) / ub) {
      overflow = true;  // keep scanning: a syntax error wins over the range
      continue;
    }
    magnitude = magnitude * ub + ud;
  }
  // Past this point the magnitude is within the limit. Negation is done unsigned, because 2^63 has
  // no positive int64 form to negate.
  if (overflow) return IntegerError::kRange;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return IntegerError::kNone;
}

}  // namespace util
