// Test support for the tests of the sqlite3 and mysql modules: a Lua helper
// that shows rows as text, and the check that forgotten clients get closed.
//
// Thread-safety: used by one test thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "luamods/client_objects.h"
#include "testing/lua_snippets.h"

namespace testsupport {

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

// Runs `drop_100` (Lua that opens 100 clients and drops them without close)
// 100 times, with no explicit collection, in a state that holds a megabyte of
// data so that the collector's own cycles are rare. The modules' pacing must
// keep the open descriptors within its limit, and a full collection must
// close every one.
inline void ExpectForgottenClientsClosed(LuaSnippets& lua, const std::string& drop_100) {
  ASSERT_EQ("", lua.Run("KEEP = {}; for i = 1, 20000 do KEEP[i] = 'v' .. i end; collectgarbage()"));
  const size_t baseline = OpenDescriptors();
  size_t most = 0;
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ("", lua.Run(drop_100));
    most = std::max(most, OpenDescriptors());
  }
  EXPECT_LE(most, baseline + luamods::kMinHandleLimit + 16);
  ASSERT_EQ("", lua.Run("KEEP = nil; collectgarbage(); collectgarbage()"));
  EXPECT_EQ(baseline, OpenDescriptors());
}

}  // namespace testsupport
