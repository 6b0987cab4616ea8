// Low-level JSON text helpers shared by the record writer and reader: UTF-8
// validation and the string/integer writers.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace api::json {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at p[0], or 0
// when the bytes there are not one (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, or cut short by the end of the input).
// REQUIRES: avail >= 1
size_t Utf8SequenceLength(const unsigned char* p, size_t avail);

// Appends the UTF-8 form of a code point (REQUIRES: cp <= 0x10FFFF and not a
// surrogate).
void AppendUtf8(std::string* out, uint32_t cp);

// Appends `s` as a quoted JSON string. Escapes the quote, backslash and control
// characters, writes "<", ">" and "&" as \u003c, \u003e and \u0026 and the
// line/paragraph separators U+2028/U+2029 as escapes, and replaces every byte
// that is not part of well-formed UTF-8 by \ufffd. The result is always valid
// JSON.
void AppendString(std::string* out, std::string_view s);

// Appends the decimal form of v.
void AppendInt(std::string* out, int64_t v);

}  // namespace api::json
