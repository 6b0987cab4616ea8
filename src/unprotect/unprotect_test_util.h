// A bare Lua state with the unprotect module in package.preload, for tests.
#pragma once

#include <cstdio>
#include <fstream>
#include <lua.hpp>
#include <sstream>
#include <string>

#include "unprotect/unprotect_module.h"

namespace unprotect_test {

inline std::string CorpusPath(const std::string& file) {
  return std::string(KQ_CORPUS_DIR) + "/" + file;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class LuaState {
 public:
  LuaState() : L_(luaL_newstate()) {
    luaL_openlibs(L_);
    lua_getglobal(L_, "package");
    lua_getfield(L_, -1, "preload");
    lua_pushcfunction(L_, luaopen_unprotect);
    lua_setfield(L_, -2, "unprotect");
    lua_pop(L_, 2);
    Run("unprotect = require('unprotect'); CORPUS = '" + std::string(KQ_CORPUS_DIR) + "/'");
  }
  ~LuaState() { lua_close(L_); }
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;

  lua_State* get() { return L_; }

  // Runs `code` and returns its results joined with "|": nil as "nil",
  // booleans as true/false, numbers with %.14g, strings as they are, other
  // values by their type name; a raised error as "error: MESSAGE".
  std::string Run(const std::string& code) {
    int top = lua_gettop(L_);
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

}  // namespace unprotect_test
