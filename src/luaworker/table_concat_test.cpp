#include "luaworker/table_concat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <lua.hpp>
#include <string>
#include <vector>

#include "scriptmod/script_context.h"
#include "testing/lua_snippets.h"

namespace luaworker {
namespace {

// Every case runs on Lua's own concat (lua.concat) and on ours (table.concat),
// called the same way, and must give the same result or the same error.
class TableConcatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lua_.Run("lua = { concat = table.concat }");
    ReplaceTableConcat(lua_.get());
  }

  void ExpectSame(const char* name, const std::string& args) {
    std::string ours = lua_.Run("return select(2, pcall(table.concat, " + args + "))");
    std::string theirs = lua_.Run("return select(2, pcall(lua.concat, " + args + "))");
    EXPECT_EQ(theirs, ours) << name << ": concat(" << args << ")";
    EXPECT_EQ(lua_.Run("return table.concat(" + args + ")"),
              lua_.Run("return lua.concat(" + args + ")"))
        << name;
  }

  testsupport::LuaSnippets lua_;
};

TEST_F(TableConcatTest, SameResultsAndErrorsAsLuasOwn) {
  lua_.Run(R"(
    words = { "alpha", "", "gamma", 4, 5.5, -0.25, 1e100, 2^53, "tail" }
    holes = { "a", "b", nil, "d" }
    bad_table = { "a", {}, "c" }
    bad_bool = { "a", "b", true }
    meta = setmetatable({}, { __index = function() return "x" end })
    big = {}
    for i = 1, 5000 do big[i] = string.rep(string.char(65 + i % 26), i % 97) end
  )");
  struct Case {
    const char* name;
    const char* args;
  } cases[] = {
      {"empty table", "{}"},
      {"one field", "{ 'only' }"},
      {"strings and numbers", "words"},
      {"separator", "words, ', '"},
      {"number separator", "words, 0"},
      {"range", "words, '-', 2, 4"},
      {"range of one", "words, '-', 3, 3"},
      {"empty range", "words, '-', 5, 4"},
      {"range from 0: nil at 0", "words, '-', 0, 2"},
      {"range past the end", "words, '-', 8, 12"},
      {"negative range", "{ [-1] = 'm', [0] = 'z', 'o' }, '', -1, 1"},
      {"hole in the sequence", "holes, '', 1, 4"},
      {"table in the sequence", "bad_table"},
      {"boolean at the end", "bad_bool, ','"},
      {"metatable not used", "meta, '', 1, 2"},
      {"not a table", "nil"},
      {"string for the table", "'abc'"},
      {"table for the separator", "words, {}"},
      {"string for i", "words, '', 'x'"},
      {"string number for j", "words, '', '2', '3'"},
      {"many pieces", "big"},
      {"many pieces, separator", "big, '\\0|'"},
  };
  for (const Case& c : cases) ExpectSame(c.name, c.args);
}

TEST_F(TableConcatTest, JoinsAnAnswerOfManyChunks) {
  // As reqmod's target holds an ICAP answer: thousands of 4 KiB chunks.
  EXPECT_EQ("true", lua_.Run(R"(
    local t = {}
    for i = 1, 4096 do t[i] = string.rep(string.char(i % 251), 4096) end
    local joined = table.concat(t)
    if #joined ~= 4096 * 4096 then return false end
    for i = 1, 4096, 97 do
      if joined:sub((i - 1) * 4096 + 1, i * 4096) ~= t[i] then return false end
    end
    return joined == lua.concat(t)
  )"));
}

// Finalizers that run inside the join and lengthen pieces: every number made
// a string allocates, which runs a step of the collector (made eager here),
// which runs the finalizer of a proxy that the last finalizer left; after a
// count that differs from try to try, one finalizer turns every piece into a
// long string, before the measure, during it or while the pieces are copied.
// The join then fails or gives the pieces it found, and never writes past its
// block (the ASan build shows a write past it). Some tries must have failed
// (a piece grew during the copy) for the test to count.
TEST_F(TableConcatTest, FinalizersThatLengthenPiecesInsideTheJoinCannotOverflowIt) {
  EXPECT_EQ("true|true", lua_.Run(R"(
    local long = string.rep("x", 4096)
    local inside, countdown, t = false, 0, nil
    local failed, outcomes_ok = 0, true
    local step
    local function arm() getmetatable(newproxy(true)).__gc = step end
    step = function()
      if not inside then return end
      countdown = countdown - 1
      if countdown == 0 then for i = 1, #t do t[i] = long end end
      arm()
    end
    collectgarbage("setpause", 0)
    collectgarbage("setstepmul", 1000000)
    for try = 1, 150 do
      t = {}
      for i = 1, 300 do t[i] = i + 0.5 end
      countdown = try * 4
      inside = true
      arm()
      local ok, s = pcall(table.concat, t, ",")
      inside = false
      if ok then
        -- whatever mix of numbers and long pieces the join found
        if not s:find("^[%dx.,]*$") then outcomes_ok = false end
      elseif tostring(s):find("changed while it was joined", 1, true) then
        failed = failed + 1
      else
        outcomes_ok = false
      end
    end
    collectgarbage("setpause", 200)
    collectgarbage("setstepmul", 200)
    return failed > 0, outcomes_ok
  )"));
}

// A state with the script memory limit: a result that does not fit fails the
// way any allocation over the limit does, and leaves nothing behind.
TEST(TableConcatMemoryTest, ResultOverTheLimitIsAMemoryError) {
  // 6 MiB of pieces: joining them needs 12 MiB more (the block and the
  // string). Under 14 MiB the block fits and the string does not; under 11 MiB
  // neither does. A quarter of them can be joined either way.
  for (uint64_t limit_mib : {14, 11}) {
    SCOPED_TRACE(limit_mib);
    scriptmod::ScriptContext context(limit_mib, nullptr, std::chrono::milliseconds(0));
    testsupport::LuaSnippets lua(context.NewState());
    ReplaceTableConcat(lua.get());
    lua.Run("t = {} for i = 1, 1536 do t[i] = string.format('%4d', i) .. string.rep('x', 4092) end");
    lua.Run("collectgarbage() collectgarbage()");
    const size_t before = context.memory().used();
    EXPECT_EQ("false|not enough memory", lua.Run(R"(
      local ok, s = pcall(table.concat, t)
      return ok, ok and #s or s
    )"));
    EXPECT_TRUE(context.memory().refused());
    context.memory().ClearRefused();
    lua.Run("collectgarbage() collectgarbage()");
    EXPECT_LE(context.memory().used(), before + 64 * 1024);
    EXPECT_EQ("true|1572864", lua.Run(R"(
      local quarter = {}
      for i = 1, 384 do quarter[i] = t[i] end
      local ok, s = pcall(table.concat, quarter)
      return ok, ok and #s or s
    )"));
    EXPECT_FALSE(context.memory().refused());
  }
}

}  // namespace
}  // namespace luaworker
