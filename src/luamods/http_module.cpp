/*
 * Turns each script call into one HTTP exchange and its answer into Lua values. Arguments are
 * checked before anything is sent; the exchange then runs under a time limit and the state's stop,
 * and a failure is raised, not returned.
 */
#include "luamods/http_module.h"

#include <chrono>
#include <lua.hpp>
#include <optional>
#include <string>

#include "luamods/alloc_guard.h"
#include "luamods/http_request.h"
#include "luamods/script_stop.h"

namespace luamods {
namespace {

constexpr std::chrono::milliseconds kExchangeLimit{15000};

int Request(lua_State* L) {
  // The type is tested exactly, so a number is refused although Lua would convert it.
  if (lua_type(L, 1) != LUA_TSTRING) return luaL_error(L, "http.request() not implemented yet");
  size_t url_size = 0;
  const char* url = lua_tolstring(L, 1, &url_size);
  // Stays unset for nil; an empty string still counts as a body.
  std::optional<std::string> body;
  if (!lua_isnoneornil(L, 2)) {
    size_t size = 0;
    const char* data = luaL_checklstring(L, 2, &size);
    body.emplace(data, size);
  }
  util::Result<HttpAnswer> answer =
      HttpExchange(std::string(url, url_size), body, kExchangeLimit, StopOf(L));
  if (!answer.ok()) CheckStop(L);  // an exchange ended by the stop ends the run
  if (!answer.ok()) return luaL_error(L, "%s", answer.status().message().c_str());
  lua_pushlstring(L, answer->body.data(), answer->body.size());
  lua_createtable(L, 0, static_cast<int>(answer->headers.size()));
  for (const auto& [name, value] : answer->headers) {
    lua_pushlstring(L, name.data(), name.size());
    lua_pushlstring(L, value.data(), value.size());
    lua_rawset(L, -3);
  }
  lua_pushinteger(L, static_cast<lua_Integer>(answer->status));
  return 3;
}

}  // namespace

int OpenSocketHttp(lua_State* L) {
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, GuardAlloc<Request>);
  lua_setfield(L, -2, "request");
  return 1;
}

}  // namespace luamods
