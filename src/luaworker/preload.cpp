#include "luaworker/preload.h"

#include <initializer_list>
#include <lua.hpp>

#include "unprotect/unprotect_module.h"

namespace luaworker {
namespace {

// One line per module, in this order of names: json, lfs, unprotect, ltn12,
// mime.core, mime, socket, socket.core, socket.except, socket.ftp,
// socket.headers, socket.http, socket.smtp, socket.tp, socket.url, icap, mysql,
// sqlite3. Add a module here, with its library in this folder's CMakeLists.
constexpr std::initializer_list<PreloadEntry> kPreloads = {
    {"unprotect", luaopen_unprotect},
};

}  // namespace

std::span<const PreloadEntry> PreloadTable() {
  return std::span<const PreloadEntry>(kPreloads.begin(), kPreloads.size());
}

void RegisterPreloads(lua_State* L) {
  lua_getglobal(L, "package");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "path");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "cpath");
  lua_getfield(L, -1, "preload");
  for (const PreloadEntry& entry : PreloadTable()) {
    lua_pushcfunction(L, entry.loader);
    lua_setfield(L, -2, entry.name);
  }
  lua_pop(L, 2);
}

}  // namespace luaworker
