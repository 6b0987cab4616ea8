#include "luamods/socket_modules.h"

#include <lua.hpp>

#include "luamods/embedded_lua.h"
#include "luamods/socket_overlay.h"
#include "luamods/socket_stream.h"

// LuaSocket's C entry points (liblua5.1-socket.a, liblua5.1-mime.a).
extern "C" int luaopen_socket_core(lua_State* L);
extern "C" int luaopen_mime_core(lua_State* L);

namespace luamods {
namespace {

int RunLuaSocketModule(lua_State* L, const char* name) {
  const EmbeddedLua* module = FindLuaSocketSource(name);
  if (module == nullptr) return luaL_error(L, "module '%s' is not built in", name);
  return RunEmbeddedLua(L, *module);
}

// LuaSocket's "until-closed" source (also the default source) ends at the
// message "closed"; our receive says kEndOfStream at the end of the stream,
// so the source is replaced by one that ends there. Arguments: the socket
// module table and the end-of-stream message.
constexpr char kUntilClosedSource[] = R"lua(
local socket, eof = ...
local setmetatable = setmetatable
local sourcet = socket.sourcet
sourcet["until-closed"] = function(sock)
    local done
    return setmetatable({
        getfd = function() return sock:getfd() end,
        dirty = function() return sock:dirty() end
    }, {
        __call = function()
            if done then return nil end
            local chunk, err = sock:receive(socket.BLOCKSIZE)
            if chunk then return chunk end
            if err == eof then
                sock:close()
                done = 1
                return nil
            end
            return nil, err
        end
    })
end
sourcet["default"] = sourcet["until-closed"]
)lua";

}  // namespace

int OpenLtn12(lua_State* L) { return RunLuaSocketModule(L, "ltn12"); }

int OpenMimeCore(lua_State* L) { return luaopen_mime_core(L); }

int OpenMime(lua_State* L) { return RunLuaSocketModule(L, "mime"); }

int OpenSocket(lua_State* L) {
  RunLuaSocketModule(L, "socket");
  int socket = lua_gettop(L);
  if (luaL_loadbuffer(L, kUntilClosedSource, sizeof kUntilClosedSource - 1, "=socket") != 0) {
    lua_error(L);
  }
  lua_pushvalue(L, socket);
  lua_pushstring(L, kEndOfStream);
  lua_call(L, 2, 0);
  return 1;
}

int OpenSocketCore(lua_State* L) {
  int top = lua_gettop(L);
  luaopen_socket_core(L);
  lua_settop(L, top + 1);
  InstallSocketOverlay(L, -1);
  return 1;
}

int OpenSocketExcept(lua_State* L) {
  // socket.core as `require` gives it: loaded once per state.
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, "socket.core");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_pushcfunction(L, OpenSocketCore);
    lua_pushliteral(L, "socket.core");
    lua_call(L, 1, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, "socket.core");
  }
  lua_createtable(L, 0, 2);
  for (const char* name : {"newtry", "protect"}) {
    lua_getfield(L, -2, name);
    lua_setfield(L, -2, name);
  }
  return 1;
}

int OpenSocketFtp(lua_State* L) { return RunLuaSocketModule(L, "socket.ftp"); }
int OpenSocketHeaders(lua_State* L) { return RunLuaSocketModule(L, "socket.headers"); }
int OpenSocketSmtp(lua_State* L) { return RunLuaSocketModule(L, "socket.smtp"); }
int OpenSocketTp(lua_State* L) { return RunLuaSocketModule(L, "socket.tp"); }
int OpenSocketUrl(lua_State* L) { return RunLuaSocketModule(L, "socket.url"); }

}  // namespace luamods
