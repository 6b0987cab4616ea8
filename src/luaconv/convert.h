// Conversion of Any values (luaconv/any.h) into values of a Lua 5.1 state.
//
//   boolean                          -> boolean
//   int32, int64, uint32, uint64     -> number (rounded to the nearest double)
//   float32, float64                 -> number
//   string                           -> string (same bytes)
//   list of any values               -> arrToLTable
//   map from string to any value     -> mapToLTable
//   everything else, and no value    -> structToLTable: a table for a record or
//                                       a reference to one, else nil
//
// Every table made is new, has no metatable, is sized in advance and is filled
// with raw sets. A nil element of a list is dropped (later elements move down);
// a nil map value or record field leaves its key absent.
//
// Each function pushes exactly one value on success. On failure (a record field
// that cannot be read, tables nested deeper than kMaxDepth, no room on the Lua
// stack) it pushes nothing, leaves the stack as it found it and returns the
// error. The depth bound keeps the converter's recursion, and the C stack it
// takes, small whatever value it is given.
//
// REQUIRES: run where a Lua error can be raised and caught (inside lua_pcall or
// lua_cpcall): making a table raises a memory error when allocation fails.
// Thread-safety: the converter has no state; each call uses only `L`, which
// must belong to the calling thread.
#pragma once

#include "luaconv/any.h"
#include "util/status.h"

struct lua_State;

namespace luaconv {

inline constexpr int kMaxDepth = 1000;

// The Lua value for `value`, by the rules above.
util::Status ToLValue(lua_State* L, const Any& value);

// A table holding the non-nil conversions of `list` at 1..n, in order.
util::Status arrToLTable(lua_State* L, const List& list);

// A table holding the non-nil conversions of `map` under their keys.
util::Status mapToLTable(lua_State* L, const Map& map);

// For a record, or a reference to one (followed once): a table with one entry
// per field whose value is not nil, keyed by the field's `lua` key when not
// empty, else by its name; a later field replaces an earlier one of the same
// key. For anything else (null reference, reference to a reference, no value):
// nil.
util::Status structToLTable(lua_State* L, const Any& value);

}  // namespace luaconv
