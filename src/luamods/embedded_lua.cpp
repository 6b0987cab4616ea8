/*
 * Finds a module of the generated LuaSocket table by name and runs a module's text as a chunk in
 * the caller's state.
 */
#include "luamods/embedded_lua.h"

#include <lua.hpp>

namespace luamods {

// Defined in the generated luasocket_lua.cpp.
extern const EmbeddedLua kLuaSocketLua[];
extern const size_t kLuaSocketLuaCount;

const EmbeddedLua* FindLuaSocketSource(std::string_view name) {
  for (size_t i = 0; i < kLuaSocketLuaCount; ++i) {
    if (name == kLuaSocketLua[i].name) return &kLuaSocketLua[i];
  }
  return nullptr;
}

int RunEmbeddedLua(lua_State* L, const EmbeddedLua& module) {
  std::string_view text = module.text();
  // The load leaves its message on top of the stack, which lua_error raises.
  if (luaL_loadbuffer(L, text.data(), text.size(), module.chunkname) != 0) lua_error(L);
  lua_pushstring(L, module.name);
  lua_call(L, 1, 1);
  return 1;
}

}  // namespace luamods
