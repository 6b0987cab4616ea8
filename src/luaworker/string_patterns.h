// string.find, string.match, string.gmatch and string.gsub on our pattern
// matcher (luaworker/pattern_matcher.h), which looks at the stop and the
// run's budget while it works; Lua 5.1's own never returns to the
// interpreter while it backtracks, so no hook can end it. Arguments,
// results and error texts are Lua 5.1's (a plain string.find, with `plain`
// or without special characters, compares bytes and looks at the stop too).
//
// Thread-safety: runs in the calling interpreter state.
#pragma once

struct lua_State;

namespace luaworker {

// Replaces find, match, gmatch and gsub in the string library table (which
// is also the strings' metatable __index). REQUIRES: the string library is
// open in `L`.
void ReplaceStringPatterns(lua_State* L);

}  // namespace luaworker
