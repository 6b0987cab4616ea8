// Lua modules compiled into the executable as byte arrays (generated at build
// time by cmake/embed_lua.cmake from Debian's installed LuaSocket files), and
// the loader that runs one of them for `require`.
//
// Thread-safety: the tables are constant; RunEmbeddedLua uses only `L`.
#pragma once

#include <cstddef>
#include <string_view>

struct lua_State;

namespace luamods {

struct EmbeddedLua {
  const char* name;       // the `require` name, e.g. "socket.url"
  const char* chunkname;  // e.g. "@socket/url.lua": shown in error messages
  const unsigned char* data;
  size_t size;

  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The embedded Lua module named `name` among LuaSocket's (ltn12, mime,
// socket, socket.ftp, socket.headers, socket.smtp, socket.tp, socket.url), or
// nullptr.
const EmbeddedLua* FindLuaSocketSource(std::string_view name);

// Loads and runs `module` as `require` runs a module file: the chunk gets the
// module name as its argument. Leaves the chunk's one result on the stack and
// returns 1. A syntax or run-time error is raised as a Lua error.
int RunEmbeddedLua(lua_State* L, const EmbeddedLua& module);

}  // namespace luamods
