// The JSON reader of the script `json` module: parses JSON text (RFC 8259)
// straight onto the Lua stack, without an intermediate document.
//
//   object        a table keyed by the member names; a member whose value is
//                 null is absent, and of repeated names the last one counts
//   array         a table with the elements at 1..n; null elements are
//                 dropped and the later ones move down, so there are no holes
//   string        a Lua string of the UTF-8 bytes; \uXXXX escapes, surrogate
//                 pairs included, become UTF-8
//   number        a Lua number (the nearest double; beyond its range, an
//                 infinity or zero as strtod gives them)
//   true, false   booleans
//   null          nil
//
// Refused, with the reason and its line and column (counted in bytes from 1):
// anything outside the grammar (trailing commas, comments, single quotes,
// leading zeros, bare words, text after the value), raw control characters
// and bytes that are not UTF-8 inside strings, escapes of lone surrogates,
// and nesting deeper than kMaxDepth (json_encode.h) arrays and objects.
//
// Thread-safety: uses only `L`, which belongs to the calling thread.
#pragma once

#include <string>
#include <string_view>

struct lua_State;

namespace luamods::json {

// Parses `text` as one JSON value and pushes that value (nil for null); returns
// true. On failure pushes nothing and returns false with a message such as
// "expected ',' or ']' at line 3, column 14" in `*error`. May raise a Lua
// memory error (which unwinds as a C++ exception in our Lua build).
bool Decode(lua_State* L, std::string_view text, std::string* error);

}  // namespace luamods::json
