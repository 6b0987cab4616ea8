// Allocation failure in native module code: a std::bad_alloc thrown inside a
// C function that Lua calls would reach the interpreter's catch-all, which
// ends the protected call with no error value of its own (the script's pcall
// then returns whatever lay on the stack). GuardAlloc<F> turns it into Lua's
// own out-of-memory error, "not enough memory", as if the interpreter's
// allocator had failed. Lua errors pass through untouched.
//
//   lua_pushcfunction(L, GuardAlloc<MyFunction>);
//   const luaL_Reg methods[] = {{"name", GuardAlloc<MyMethod>}, ...};
//
// The guard is the closure's function itself, so upvalues keep working.
//
// Thread-safety: as the guarded function.
#pragma once

#include <new>

struct lua_State;
typedef int (*lua_CFunction)(lua_State* L);

namespace luamods {

// Raises Lua's memory error ("not enough memory") in `L`. Never returns.
[[noreturn]] void RaiseOutOfMemory(lua_State* L);

template <lua_CFunction F>
int GuardAlloc(lua_State* L) {
  try {
    return F(L);
  } catch (const std::bad_alloc&) {
  }
  RaiseOutOfMemory(L);
}

}  // namespace luamods
