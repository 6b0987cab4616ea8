// The os and io functions that start processes give the interpreter's own
// results, run side by side with the originals (kept as lua.execute and
// lua.popen); os.exit raises its error.
#include "luamods/os_overlay.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "testing/lua_snippets.h"

namespace luamods {
namespace {

class OsOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The originals are saved before OverlayOs replaces them; saved afterwards, ExpectSame would
    // compare each function with itself.
    lua_.Run("lua = { execute = os.execute, popen = io.popen, exit = os.exit }");
    OverlayOs(lua_.get(), false);
  }

  // `call` run with `f` bound to ours and to the interpreter's function.
  void ExpectSame(const char* name, const std::string& ours, const std::string& theirs,
                  const std::string& call) {
    // Each side becomes one chunk, such as: local f = lua.execute return f('exit 3'). The
    // interpreter's result is the expected value, so no case writes one out.
    EXPECT_EQ(lua_.Run("local f = " + theirs + " " + call), lua_.Run("local f = " + ours + " " + call))
        << name << ": " << call;
  }

  testsupport::LuaSnippets lua_;
};

// Lua 5.1 returns the raw wait status of system(): 'exit 3' gives 3 * 256 = 768. The table case
// drops pcall's false and compares the error text.
TEST_F(OsOverlayTest, ExecuteGivesTheInterpretersStatus) {
  struct Case {
    const char* name;
    const char* call;
  } cases[] = {
      {"success", "return f('true')"},
      {"exit status", "return f('exit 3')"},
      {"a command not found", "return f('/nonexistent/command 2>/dev/null')"},
      {"killed by a signal", "return f('kill -9 $$')"},
      {"no command", "return f()"},
      {"output goes to the daemon's output", "return f('exit 0 >/dev/null')"},
      {"a number for the command", "return f(12345 .. ' 2>/dev/null')"},
      {"a table for the command", "return select(2, pcall(f, {}))"},
  };
  for (const Case& c : cases) ExpectSame(c.name, "os.execute", "lua.execute", c.call);
}

// Closing twice and calling without a command go through pcall, which turns a raised error into
// values that can be compared.
TEST_F(OsOverlayTest, PopenGivesTheInterpretersFiles) {
  struct Case {
    const char* name;
    const char* call;
  } cases[] = {
      {"read everything", "local p = f('printf \"a\\nb\\n\"') return p:read('*a'), p:close()"},
      {"read lines", "local p = f('printf \"x\\ny\"') local t = {} "
                     "for l in p:lines() do t[#t + 1] = l end return table.concat(t, ','), p:close()"},
      {"a failing command still closes with true", "local p = f('exit 5') return p:read('*a'), p:close()"},
      {"io.type", "local p = f('true') local t = io.type(p) p:close() return t, io.type(p)"},
      {"io.close", "local p = f('echo hi') local s = p:read() return s, io.close(p)"},
      {"write mode", "local p = f('cat >/dev/null', 'w') return p:write('data') ~= nil, p:close()"},
      {"a bad mode", "return f('true', 'x')"},
      {"closed twice", "local p = f('true') p:close() return pcall(p.close, p)"},
      {"no command", "return pcall(f)"},
  };
  for (const Case& c : cases) ExpectSame(c.name, "io.popen", "lua.popen", c.call);
}

TEST_F(OsOverlayTest, ChildrenLeadGroupsOfTheirOwnWithSigpipeAtItsDefault) {
  // The interpreter's child shares the parent's group; ours leads its own.
  EXPECT_EQ("true", lua_.Run(R"(
    local p = io.popen('ps -o pgid= -p $$; ps -o pid= -p $$')
    local pgid, pid = p:read('*n', '*n')
    p:close()
    return pgid == pid
  )"));
  // LuaSocket ignores SIGPIPE in the whole process; a child must not inherit that.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved = {};
  ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &saved));
  // grep reads its own status, where SigIgn is a hexadecimal mask with signal n at bit n - 1.
  // SIGPIPE is 13, so dividing by 2^12 = 4096 and taking the remainder by 2 isolates it: 0x1000
  // gives 1.
  const std::string mask = "local function ignored(open) local p = open('grep SigIgn /proc/self/status') "
                           "local s = p:read('*a') p:close() "
                           "return math.floor(tonumber(s:match('(%x+)%s*$'), 16) / 4096) % 2 end ";
  // The 1 from the interpreter's popen shows that the ignored signal is inherited; without it the
  // 0 from ours would prove nothing.
  EXPECT_EQ("1|0", lua_.Run(mask + "return ignored(lua.popen), ignored(io.popen)"));
  // The disposition is process-wide and would stay for later tests. A failed EXPECT_EQ does not
  // return, so this line is still reached.
  sigaction(SIGPIPE, &saved, nullptr);
}

TEST_F(OsOverlayTest, ExitRaisesAnError) {
  EXPECT_EQ("false|test:1: os.exit is not available to validation scripts",
            lua_.Run("return pcall(function() os.exit(3) end)"));
  // pcall calls os.exit directly here, so no Lua caller supplies a chunk name and line for the
  // message.
  EXPECT_EQ("false|os.exit is not available to validation scripts", lua_.Run("return pcall(os.exit)"));
}

TEST(OsOverlayKeepExitTest, TheTestRunnerKeepsTheInterpretersExit) {
  // A separate state, because the fixture's SetUp overlays with false.
  testsupport::LuaSnippets lua;
  lua.Run("interpreters = os.exit");
  OverlayOs(lua.get(), true);
  EXPECT_EQ("true", lua.Run("return os.exit == interpreters"));
}

}  // namespace
}  // namespace luamods
