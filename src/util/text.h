// Text helpers shared by every area: ASCII case and digits, UTF-8, JSON string escaping,
// Go-style quoting, RFC 3339 times and whole numbers. One definition each, so
// that the configuration, the command line, the log and the records agree.
//
// Thread-safety: pure functions, except FormatRfc3339Local, which reads the
// process's time zone (see there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace util {

// ---- ASCII case -------------------------------------------------------------

constexpr char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
// True when `a` and `b` are equal ignoring the case of ASCII letters (other
// bytes compare exactly).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// True when `s` starts with `prefix` ignoring the case of ASCII letters.
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);

// ---- ASCII digits --------------------------------------------------------------

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The value (0 to 15) of a hexadecimal digit in either case; -1 for any other
// character.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- UTF-8 ------------------------------------------------------------------

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of `s`, with
// its code point in `*cp`; 0 when the bytes there are not one (stray
// continuation byte, overlong form, surrogate, beyond U+10FFFF, or cut short).
// REQUIRES: !s.empty()
size_t DecodeUtf8(std::string_view s, char32_t* cp);

// Appends the UTF-8 form of `cp`. REQUIRES: cp <= 0x10FFFF, not a surrogate.
void AppendUtf8(std::string* out, char32_t cp);

// ---- JSON ---------------------------------------------------------------------

// Appends `s` as a quoted JSON string. Escapes the quote, backslash and control
// characters, writes "<", ">" and "&" as \u003c, \u003e and \u0026 and the
// line/paragraph separators U+2028/U+2029 as escapes (so a line is safe inside
// HTML and JavaScript), and replaces every byte that is not part of well-formed
// UTF-8 by \ufffd. The result is always valid JSON.
void AppendJsonString(std::string* out, std::string_view s);

// ---- Go-style quoting ("%q") ----------------------------------------------------

// Appends `s` in double quotes with Go's escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and for bytes that are not well-formed UTF-8,
// \uNNNN / \UNNNNNNNN for invisible code points (C1 controls, format
// characters, non-characters); every other character unchanged.
void AppendQuoted(std::string* out, std::string_view s);
std::string Quote(std::string_view s);

// ---- Time -------------------------------------------------------------------------

// `secs` as local time in RFC 3339 with seconds and the zone offset, "Z" for a
// zero offset: "2006-01-02T15:04:05+07:00". Reads the time zone (TZ) of the
// process, as localtime_r does.
std::string FormatRfc3339Local(std::time_t secs);

// ---- Whole numbers --------------------------------------------------------------

enum class IntegerError { kNone, kSyntax, kRange };

// Parses a whole number: an optional sign, then decimal digits, or a prefix
// 0x (base 16), 0o or 0 (base 8) or 0b (base 2) followed by digits of that
// base (prefix letters and hexadecimal digits in either case). No blanks, no
// underscores, nothing after the digits. Stores the value in `*out` and returns
// kNone; kSyntax for text of another form and kRange for a value outside int64
// (`*out` unchanged on error).
[[nodiscard]] IntegerError ParseInteger(std::string_view text, int64_t* out);

}  // namespace util
