/*
 * Runs Lua source in a state that the object owns and flattens the results or the error into one
 * string for tests to compare. Both constructors end in the one that takes a state, which opens
 * the standard libraries before Preload because Preload needs the package table. Run restores the
 * stack height on each return, while globals set by one snippet stay visible to the next.
 */
#include "testing/lua_snippets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace testsupport {

LuaSnippets::LuaSnippets(std::initializer_list<LuaModule> modules)
    : LuaSnippets(luaL_newstate(), modules) {}

LuaSnippets::LuaSnippets(lua_State* L, std::initializer_list<LuaModule> modules) : L_(L) {
  // A recorded failure does not stop the constructor, and the calls below would go on with a null
  // state.
  if (L_ == nullptr) {
    ADD_FAILURE() << "cannot create a Lua state";
    std::abort();
  }
  luaL_openlibs(L_);
  Preload(modules);
}

LuaSnippets::~LuaSnippets() { lua_close(L_); }

void LuaSnippets::Preload(std::initializer_list<LuaModule> modules) {
  lua_getglobal(L_, "package");
  lua_getfield(L_, -1, "preload");
  for (const LuaModule& m : modules) {
    // Pushing the function moves the preload table from -1 to -2, the index that lua_setfield is
    // given.
    lua_pushcfunction(L_, m.open);
    lua_setfield(L_, -2, m.name);
  }
  lua_pop(L_, 2);
}

void LuaSnippets::SetString(const char* name, const std::string& value) {
  lua_pushlstring(L_, value.data(), value.size());
  lua_setglobal(L_, name);
}

std::string LuaSnippets::Run(const std::string& code) {
  const int top = lua_gettop(L_);
  // lua_pcall runs only after a successful load. Either failure leaves one error value on top, so
  // this branch serves syntax and runtime errors alike.
  if (luaL_loadbuffer(L_, code.data(), code.size(), "=test") != 0 ||
      lua_pcall(L_, 0, LUA_MULTRET, 0) != 0) {
    const char* message = lua_tostring(L_, -1);
    std::string out = "error: ";
    out += message != nullptr ? message : luaL_typename(L_, -1);
    lua_settop(L_, top);
    return out;
  }
  std::string out;
  // With top 0, "return nil, 'x'" leaves results at 1 and 2 and gives "nil|x".
  for (int i = top + 1; i <= lua_gettop(L_); ++i) {
    if (i > top + 1) out += "|";
    switch (lua_type(L_, i)) {
      case LUA_TNIL:
        out += "nil";
        break;
      case LUA_TBOOLEAN:
        out += lua_toboolean(L_, i) ? "true" : "false";
        break;
      case LUA_TNUMBER:
      case LUA_TSTRING: {
        // A copy: lua_tolstring turns a number in place into a string.
        lua_pushvalue(L_, i);
        size_t len = 0;
        const char* s = lua_tolstring(L_, -1, &len);
        out.append(s, len);
        lua_pop(L_, 1);
        break;
      }
      default:
        out += luaL_typename(L_, i);
    }
  }
  lua_settop(L_, top);
  return out;
}

void RunLuaCases(LuaSnippets& lua, const std::vector<LuaCase>& cases) {
  for (const LuaCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, lua.Run(c.code));
  }
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

}  // namespace testsupport
