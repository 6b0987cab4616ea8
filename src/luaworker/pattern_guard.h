// Bounds on what a script can make the interpreter do on its thread's C stack.
//
// Lua 5.1 keeps its own recursion in bounds (200 nested C calls, the
// parser's syntax levels), with one exception: the pattern matcher behind
// string.find, string.match, string.gmatch and string.gsub recurses once per
// pattern item, so a long pattern such as string.rep("a?", 150000) overflows
// any stack and ends the whole process. GuardPatterns puts a check in front of
// those four functions: a pattern longer than kMaxPatternBytes, or one that
// would not fit in what is left of the calling thread's stack, is refused with
// the argument error "bad argument #2 to 'match' (pattern too long: N bytes,
// at most 16384)" (or "... too long for the stack left ..."), which fails the
// file's run like any other script error. A plain search (string.find with
// `plain`, or a pattern without special characters) never reaches the matcher
// and is not limited.
//
// Threads that run scripts are made with at least kScriptThreadStackBytes of
// stack (SetScriptThreadStackSize), so that every pattern up to the limit fits
// whatever the process's stack limit (ulimit -s) is.
//
// Thread-safety: GuardPatterns runs on the thread that owns the state;
// SetScriptThreadStackSize changes a process-wide default and is called
// before the script threads are started.
#pragma once

#include <cstddef>

#include "util/status.h"

struct lua_State;

namespace luaworker {

inline constexpr size_t kMaxPatternBytes = 16384;
inline constexpr size_t kScriptThreadStackBytes = size_t{8} << 20;

// Replaces find, match, gmatch and gsub in the string library table (which is
// also the strings' metatable __index) by checked forms of themselves.
// REQUIRES: the string library is open in `L`.
void GuardPatterns(lua_State* L);

// Makes threads created from now on without explicit attributes (std::thread
// among them) get at least kScriptThreadStackBytes of stack. Returns the
// system's error.
util::Status SetScriptThreadStackSize();

}  // namespace luaworker
