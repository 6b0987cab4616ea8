// Test support for the script modules: a Lua state with the standard
// libraries and the Validator's preloaded modules, which runs snippets and
// returns their results as text.
#pragma once

#include <cstdio>
#include <lua.hpp>
#include <string>

#include "luamods/json_module.h"
#include "luamods/lfs_module.h"

namespace luamods::testing {

class ModuleSnippets {
 public:
  ModuleSnippets() : ModuleSnippets(luaL_newstate()) {}
  // Takes over `L`, a new state.
  explicit ModuleSnippets(lua_State* L) : L_(L) {
    luaL_openlibs(L_);
    lua_getglobal(L_, "package");
    lua_getfield(L_, -1, "preload");
    lua_pushcfunction(L_, OpenJson);
    lua_setfield(L_, -2, "json");
    lua_pushcfunction(L_, OpenLfs);
    lua_setfield(L_, -2, "lfs");
    lua_pop(L_, 2);
  }
  ~ModuleSnippets() { lua_close(L_); }
  ModuleSnippets(const ModuleSnippets&) = delete;
  ModuleSnippets& operator=(const ModuleSnippets&) = delete;

  lua_State* get() { return L_; }

  // Sets the global `name` to the string `value`.
  void SetString(const char* name, const std::string& value) {
    lua_pushlstring(L_, value.data(), value.size());
    lua_setglobal(L_, name);
  }

  // Runs `code` and returns its results joined with "|": nil as "nil",
  // booleans as true/false, numbers with %.14g, strings as they are, other
  // values by their type name; a raised error as "error: MESSAGE".
  std::string Run(const std::string& code) {
    const int top = lua_gettop(L_);
    if (luaL_loadbuffer(L_, code.data(), code.size(), "=test") != 0 ||
        lua_pcall(L_, 0, LUA_MULTRET, 0) != 0) {
      std::string msg = std::string("error: ") + lua_tostring(L_, -1);
      lua_settop(L_, top);
      return msg;
    }
    std::string out;
    for (int i = top + 1; i <= lua_gettop(L_); ++i) {
      if (i > top + 1) out += "|";
      switch (lua_type(L_, i)) {
        case LUA_TNIL:
          out += "nil";
          break;
        case LUA_TBOOLEAN:
          out += lua_toboolean(L_, i) ? "true" : "false";
          break;
        case LUA_TNUMBER: {
          char buf[64];
          snprintf(buf, sizeof buf, "%.14g", lua_tonumber(L_, i));
          out += buf;
          break;
        }
        case LUA_TSTRING: {
          size_t len = 0;
          const char* s = lua_tolstring(L_, i, &len);
          out.append(s, len);
          break;
        }
        default:
          out += luaL_typename(L_, i);
      }
    }
    lua_settop(L_, top);
    return out;
  }

 private:
  lua_State* L_;
};

// The name that the module tests use. (The class has a name of its own: the
// socket tests' helper of the same role, linked into the same binary, is
// another class.)
using LuaSnippets = ModuleSnippets;

}  // namespace luamods::testing
