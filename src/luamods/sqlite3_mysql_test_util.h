// Test support shared by the tests of the sqlite3 and mysql modules (and the
// script worker's tests of them): Lua helpers that show rows as text, tables
// of snippets, and the process's count of open descriptors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <lua.hpp>
#include <string>
#include <vector>

#include "luamods/client_objects.h"
#include "luamods/json_test_util.h"

namespace luamods::db_test {

// `show(t)` shows one table as "k=v,k=v" with keys sorted, strings in quotes
// (NUL as \0) and other values as tostring gives them; `dump(rows)` shows an
// array of rows as "[k=v,...;k=v,...]". Both pass a non-table through.
inline constexpr char kShowLua[] = R"lua(
  function show(t)
    if type(t) ~= 'table' then return t end
    local keys = {}
    for k in pairs(t) do keys[#keys + 1] = k end
    table.sort(keys)
    local out = {}
    for _, k in ipairs(keys) do
      local v = t[k]
      if type(v) == 'string' then v = '"' .. v:gsub('%z', '\\0') .. '"' else v = tostring(v) end
      out[#out + 1] = k .. '=' .. v
    end
    return table.concat(out, ',')
  end
  function dump(rows)
    if type(rows) ~= 'table' then return rows end
    local out = {}
    for i, row in ipairs(rows) do out[i] = show(row) end
    return '[' .. table.concat(out, ';') .. ']'
  end
)lua";

// Puts `loader` into package.preload[name] of `L`.
inline void Preload(lua_State* L, const char* name, lua_CFunction loader) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  lua_pushcfunction(L, loader);
  lua_setfield(L, -2, name);
  lua_pop(L, 2);
}

struct Snippet {
  const char* name;
  const char* code;
  std::string want;  // what LuaSnippets::Run returns
};

inline void RunSnippets(testing::LuaSnippets& lua, const std::vector<Snippet>& cases) {
  for (const Snippet& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, lua.Run(c.code));
  }
}

inline size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Runs `drop_100` (Lua that opens 100 clients and drops them without close)
// 100 times, with no explicit collection, in a state that holds a megabyte of
// data so that the collector's own cycles are rare. The modules' pacing must
// keep the open descriptors within its limit, and a full collection must
// close every one.
inline void ExpectForgottenClientsClosed(testing::LuaSnippets& lua, const std::string& drop_100) {
  ASSERT_EQ("", lua.Run("KEEP = {}; for i = 1, 20000 do KEEP[i] = 'v' .. i end; collectgarbage()"));
  const size_t baseline = OpenDescriptors();
  size_t most = 0;
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ("", lua.Run(drop_100));
    most = std::max(most, OpenDescriptors());
  }
  EXPECT_LE(most, baseline + kMinHandleLimit + 16);
  ASSERT_EQ("", lua.Run("KEEP = nil; collectgarbage(); collectgarbage()"));
  EXPECT_EQ(baseline, OpenDescriptors());
}

}  // namespace luamods::db_test
