#include "luamods/lfs_module.h"

#include <lua.hpp>

// LuaFileSystem's own loader (liblua5.1-filesystem.a).
extern "C" int luaopen_lfs(lua_State* L);

namespace luamods {
namespace {

// Raises the bare text, without the caller's position that luaL_error adds.
int Unimplemented(lua_State* L) {
  lua_pushliteral(L, "unimplemented function");
  return lua_error(L);
}

constexpr const char* kReplaced[] = {"lock", "unlock", "lock_dir", "setmode"};

}  // namespace

int OpenLfs(lua_State* L) {
  luaopen_lfs(L);
  const int module = lua_gettop(L);
  for (const char* name : kReplaced) {
    lua_pushcfunction(L, Unimplemented);
    lua_setfield(L, module, name);
  }
  return 1;
}

}  // namespace luamods
