#include "luaicap/icap_module.h"

#include <poll.h>

#include <lua.hpp>

#include "luaicap/icap_text.h"

namespace luaicap {
namespace {

// readable(fd): whether data, or the end of the stream, waits on the
// descriptor; never waits. The module uses it to notice a server that answers
// while the body is still being sent.
int Readable(lua_State* L) {
  lua_Number fd = luaL_checknumber(L, 1);
  struct pollfd p = {};
  p.fd = fd >= 0 && fd <= 1 << 30 ? static_cast<int>(fd) : -1;
  p.events = POLLIN;
  int n = p.fd >= 0 ? ::poll(&p, 1, 0) : 0;
  lua_pushboolean(L, n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
  return 1;
}

}  // namespace

int LoadIcapModule(lua_State* L, std::string_view text, const char* chunkname) {
  if (luaL_loadbuffer(L, text.data(), text.size(), chunkname) != 0) {
    return luaL_error(L, "Error loading icap.lua: %s", lua_tostring(L, -1));
  }
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, Readable);
  lua_setfield(L, -2, "readable");
  if (lua_pcall(L, 1, 1, 0) != 0) {
    const char* msg = lua_tostring(L, -1);
    return luaL_error(L, "Error loading icap.lua: %s",
                      msg != nullptr ? msg : "(error object is not a string)");
  }
  return 1;
}

}  // namespace luaicap

int luaopen_icap(lua_State* L) {
  const luaicap::EmbeddedLua& icap = luaicap::kIcapLua[0];
  return luaicap::LoadIcapModule(L, icap.text(), icap.chunkname);
}
