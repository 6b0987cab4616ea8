// A Lua state for tests that runs snippets and returns their results as text,
// so that a test reads EXPECT_EQ("nil|closed", lua.Run("return f:read()")).
//
// Thread-safety: one test thread uses an object at a time.
#pragma once

#include <initializer_list>
#include <lua.hpp>
#include <string>
#include <vector>

namespace testsupport {

// A module that `require(name)` opens with `open`.
struct LuaModule {
  const char* name;
  lua_CFunction open;
};

class LuaSnippets {
 public:
  // A new state with the standard libraries and `modules` in
  // package.preload. Records a test failure when no state can be made.
  explicit LuaSnippets(std::initializer_list<LuaModule> modules = {});
  // The same in `L`, a new state that the object takes over (one made with
  // an allocator of the test's own, for example).
  explicit LuaSnippets(lua_State* L, std::initializer_list<LuaModule> modules = {});
  ~LuaSnippets();
  LuaSnippets(const LuaSnippets&) = delete;
  LuaSnippets& operator=(const LuaSnippets&) = delete;

  lua_State* get() const { return L_; }

  // Adds `modules` to package.preload.
  void Preload(std::initializer_list<LuaModule> modules);
  // Sets the global `name` to the string `value`.
  void SetString(const char* name, const std::string& value);

  // Runs `code` (chunk name "test") and returns its results joined with "|":
  // nil, booleans, numbers (%.14g) and strings as Lua's tostring writes them,
  // other values by their type name ("table", "userdata"); "" for none. A
  // raised error gives "error: " and its message.
  std::string Run(const std::string& code);

 private:
  lua_State* L_;
};

// One row of a table of snippets: what Run(code) must return.
struct LuaCase {
  const char* name;
  const char* code;
  std::string want;
};

// Runs every case in `lua`, in order, and checks its result (the case's name
// in the failure message).
void RunLuaCases(LuaSnippets& lua, const std::vector<LuaCase>& cases);

// The number of descriptors open in this process (entries of /proc/self/fd).
size_t OpenDescriptors();

}  // namespace testsupport
