#include "luamods/alloc_guard.h"

#include <lua.hpp>

#include "scriptmod/lua_private.h"

namespace luamods {

void RaiseOutOfMemory(lua_State* L) {
  // The protected call fails with Lua's memory message, never allocated.
  luaD_throw(L, LUA_ERRMEM);
  __builtin_unreachable();
}

}  // namespace luamods
