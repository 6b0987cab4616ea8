// JSON text helpers of the record writer and reader: the shared escaping and
// UTF-8 helpers of util/text.h under the names the records code uses, and the
// integer writer.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/text.h"

namespace api::json {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at p[0], or 0
// when the bytes there are not one. REQUIRES: avail >= 1
inline size_t Utf8SequenceLength(const unsigned char* p, size_t avail) {
  char32_t cp;
  return util::DecodeUtf8(std::string_view(reinterpret_cast<const char*>(p), avail), &cp);
}

// Appends the UTF-8 form of a code point (REQUIRES: cp <= 0x10FFFF and not a
// surrogate).
inline void AppendUtf8(std::string* out, uint32_t cp) { util::AppendUtf8(out, cp); }

// Appends `s` as a quoted JSON string (util::AppendJsonString).
inline void AppendString(std::string* out, std::string_view s) { util::AppendJsonString(out, s); }

// Appends the decimal form of v.
void AppendInt(std::string* out, int64_t v);

}  // namespace api::json
