// A canonical text of a Lua value, so that tests compare Lua values as
// strings.
//
// Thread-safety: pure functions of the state they are given.
#pragma once

#include <algorithm>
#include <cstdio>
#include <lua.hpp>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// nil, true, 1.5 (shortest exact form), "text" (C-escaped), or a table as
// {key=value,...} with keys sorted by their text and "#n" (its length) first.
// A table with a metatable is marked "meta".
inline std::string Dump(lua_State* L, int idx) {
  if (idx < 0) idx = lua_gettop(L) + idx + 1;
  switch (lua_type(L, idx)) {
    case LUA_TNIL:
      return "nil";
    case LUA_TBOOLEAN:
      return lua_toboolean(L, idx) ? "true" : "false";
    case LUA_TNUMBER: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", lua_tonumber(L, idx));
      return buf;
    }
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, idx, &len);
      std::string out = "\"";
      for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
      }
      return out + "\"";
    }
    case LUA_TTABLE: {
      std::vector<std::string> entries;
      lua_pushnil(L);
      while (lua_next(L, idx) != 0) {
        std::string k = Dump(L, -2);
        entries.push_back(k + "=" + Dump(L, -1));
        lua_pop(L, 1);
      }
      std::sort(entries.begin(), entries.end());
      std::string out = lua_getmetatable(L, idx) ? "meta{" : "{";
      if (out[0] == 'm') lua_pop(L, 1);
      out += "#" + std::to_string(lua_objlen(L, idx));
      for (const std::string& e : entries) out += "," + e;
      return out + "}";
    }
    default:
      return luaL_typename(L, idx);
  }
}

// The keys of the table at `idx` in lua_next order.
inline std::vector<std::string> KeyOrder(lua_State* L, int idx) {
  if (idx < 0) idx = lua_gettop(L) + idx + 1;
  std::vector<std::string> keys;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    keys.push_back(Dump(L, -2));
    lua_pop(L, 1);
  }
  return keys;
}

}  // namespace testsupport
