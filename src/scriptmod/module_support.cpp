/*
 * Helpers through which native Lua modules report failures, read string arguments and build type
 * metatables, all on the caller's Lua stack.
 */
#include "scriptmod/module_support.h"

namespace scriptmod {

int PushFailure(lua_State* L, std::string_view message) {
  lua_pushnil(L);
  lua_pushlstring(L, message.data(), message.size());
  return 2;
}

std::string CheckString(lua_State* L, int arg) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, arg, &len);
  return std::string(s, len);
}

void PushTypeMetatable(lua_State* L, const char* type, const luaL_Reg* methods, lua_CFunction gc) {
  // The table is pushed even when it already exists, so a second call keeps the first call's
  // methods.
  if (luaL_newmetatable(L, type) == 0) return;
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  for (const luaL_Reg* r = methods; r->name != nullptr; ++r) {
    lua_pushcfunction(L, r->func);
    lua_setfield(L, -2, r->name);
  }
  lua_pushcfunction(L, gc);
  lua_setfield(L, -2, "__gc");
}

}  // namespace scriptmod
