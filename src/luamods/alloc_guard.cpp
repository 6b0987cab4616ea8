#include "luamods/alloc_guard.h"

#include <lua.hpp>

// The interpreter's own error throw (ldo.c, in the static C++ build of Lua
// 5.1 that we link): LUA_ERRMEM makes the protected call fail with Lua's
// memory message, without allocating it.
void luaD_throw(lua_State* L, int errcode);

namespace luamods {

void RaiseOutOfMemory(lua_State* L) {
  luaD_throw(L, LUA_ERRMEM);
  __builtin_unreachable();
}

}  // namespace luamods
