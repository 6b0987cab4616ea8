// Every case runs on Lua 5.1's own pattern functions (kept as lua.find,
// lua.match, lua.gmatch, lua.gsub before ours replace them) and on ours, in
// the same state, and must give the same results or the same error. A run
// that backtracks for hours in Lua's matcher ends at the stop in ours.
#include "luaworker/string_patterns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <lua.hpp>
#include <string>

#include "scriptmod/script_context.h"
#include "pipeline/sync.h"
#include "testing/lua_snippets.h"

namespace luaworker {
namespace {

// Runs `call` (an expression over f, the function under test) through pcall
// and writes every result, or the error, as text. gmatch's iterator is run
// to its end (or 100 matches).
constexpr char kHelpers[] = R"(
lua = { find = string.find, match = string.match, gmatch = string.gmatch, gsub = string.gsub }
function show(...)
  local t = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    t[#t + 1] = type(v) == 'string' and ('%q'):format(v) or tostring(v)
  end
  return table.concat(t, ',')
end
function all(iter)
  local t = {}
  for i = 1, 100 do
    local r = { pcall(iter) }
    if not r[1] then t[#t + 1] = 'error ' .. tostring(r[2]) break end
    if r[2] == nil then break end
    t[#t + 1] = show(unpack(r, 2))
  end
  return table.concat(t, ';')
end
function run(fname, impl, args)
  local f = impl[fname]
  local r = { pcall(f, unpack(args, 1, args.n)) }
  if not r[1] then return 'error ' .. tostring(r[2]) end
  if fname == 'gmatch' then return all(r[2]) end
  return show(unpack(r, 2, table.maxn(r)))
end
function same(fname, ...)
  local args = { n = select('#', ...), ... }
  local theirs = run(fname, lua, args)
  local ours = run(fname, string, args)
  if theirs == ours then return 'same' end
  return 'ours: ' .. ours .. '\ntheirs: ' .. theirs
end
)";

// Gives each test a state that holds both sets of functions: Lua's own under the global `lua`,
// ours under `string`.
class StringPatternsTest : public ::testing::Test {
 protected:
  // The order matters: the helpers copy the library's functions into `lua` first, and only then
  // are the entries in `string` replaced. The other way round, both sides would be ours and every
  // comparison would pass. `same` looks up `string` when it is called, so it finds the new
  // functions.
  void SetUp() override {
    lua_.Run(kHelpers);
    ReplaceStringPatterns(lua_.get());
  }

  // Each TEST_F gets a new fixture object, so globals that one test sets, such as `t` in the gsub
  // test, do not reach another.
  testsupport::LuaSnippets lua_;
};

TEST_F(StringPatternsTest, SameResultsAndErrorsAsLuasOwn) {
  struct Case {
    // Lua source for the arguments after the function's name. It is pasted into a script, so a
    // backslash is doubled here for Lua to see the escape: \\0 in C++ is \0 in the Lua string.
    const char* args;
  } cases[] = {
      // plain and special searches, anchors, init
      {"'hello world', 'o w'"}, {"'hello world', 'o', 6"}, {"'hello', 'l', -2"}, {"'hello', 'l', -100"},
      {"'hello', 'l', 100"}, {"'hello', '', 6"}, {"'hello', '', 7"}, {"'', ''"}, {"'a.b', '.', 1, true"},
      {"'a.b', '%.'"}, {"'aaa', '^a'"}, {"'baa', '^a'"}, {"'aaa', 'a$'"}, {"'a$b', '$b'"},
      {"'a^b', 'a^b'"}, {"'abc', '^'"}, {"'abc', '$'"}, {"'abc', '^$'"}, {"'', '^$'"},
      // classes and sets
      {"'Hello, World 42!', '%a+'"}, {"'Hello, World 42!', '%A+'"}, {"'x 1\\t2\\n', '%s+'"},
      {"'ABCdef', '%u+'"}, {"'ABCdef', '%l+'"}, {"'0x1F zz', '%x+'"}, {"'a,b;c', '%p'"},
      {"'a\\0b', '%z'"}, {"'a\\0b', '%Z+'"}, {"'\\1\\2abc', '%c+'"}, {"'under_score9', '[%w_]+'"},
      {"'abc]', '[]]'"}, {"'a-b', '[a-]+'"}, {"'a-b', '[-a]+'"}, {"'bcd', '[^a-c]'"}, {"'x^', '[x^]+'"},
      {"'%', '[%%]'"}, {"'ab', '[a-c-e]+'"}, {"'\\200\\255', '[\\128-\\255]+'"}, {"'a', '[a'"},
      {"'a', '[^'"}, {"'a', '[%'"}, {"'a', 'a%'"}, {"'b', 'a%'"}, {"'a', '%'"}, {"'a', '[]'"},
      // repetitions
      {"'aaab', 'a*'"}, {"'aaab', 'a+b'"}, {"'aaab', 'a-b'"}, {"'aaab', 'a?a?a?a?b'"}, {"'b', 'a+'"},
      {"'<a><b>', '<.->'"}, {"'<a><b>', '<.*>'"}, {"'  trim me  ', '^%s*(.-)%s*$'"}, {"'x', 'x**'"},
      {"'a+', 'a+'"}, {"'a', '-'"}, {"'aaa', '()a*()'"},
      // captures
      {"'key = value', '(%w+)%s*=%s*(%w+)'"}, {"'abc', '()b()'"}, {"'abc', '(a)(b)(c)'"},
      {"'abc', '((a)(b))'"}, {"'abab', '(ab)%1'"}, {"'abac', '(ab)%1'"}, {"'aa', '(a)%2'"},
      {"'aa', '%0'"}, {"'aa', '(a%1)'"}, {"'aa', '()%1'"}, {"'abc', '(a'"}, {"'abc', 'a)'"},
      {"'abc', '(()'"}, {"'abc', '%b()'"}, {"'f(a(b)c)d', '%b()'"}, {"'f(a(b c', '%b()'"},
      {"'x', '%b'"}, {"'x', '%bx'"}, {"'[[x]]', '%b[]'"}, {"'THE (quick) fox', '%f[%a]%a+'"},
      {"'THE (quick) fox', '%f[%A]'"}, {"'hello', '%f[%z]'"}, {"'hello', '%fx'"}, {"'hello', '%f[a'"},
      {"string.rep('a', 40), string.rep('(a)', 33)"}, {"string.rep('a', 40), string.rep('(a)', 32)"},
      {"'a\\0b', 'a\\0c'"}, {"'a\\0b', 'a\\0b.'"}, {"'a\\0b', '[\\0]'"}, {"'abc', 'b', 1, false"},
      // argument errors
      {"nil, 'a'"}, {"'a', nil"}, {"{}, 'a'"}, {"'a', {}"}, {"12345, 3"}, {"'a', 'a', 'x'"},
      {"'a', 'a', '2'"},
  };
  // Each row goes to all three functions although they read different arguments. Only find looks
  // at the fourth, and gmatch drops everything after the pattern, so the bad init 'x' is an error
  // for find and match but not for gmatch.
  for (const char* fname : {"find", "match", "gmatch"}) {
    for (const Case& c : cases) {
      // The third row, for instance, becomes return same('find', 'hello', 'l', -2). On a
      // difference the result holds both outputs, so the failure message shows them side by side.
      EXPECT_EQ("same", lua_.Run(std::string("return same('") + fname + "', " + c.args + ")"))
          << fname << "(" << c.args << ")";
    }
  }
}

TEST_F(StringPatternsTest, GsubGivesLuasOwnResults) {
  // The values cover the outcomes of a table lookup: a string and a number are inserted, false
  // keeps the match, as does a missing key, and a table raises the invalid replacement error.
  lua_.Run("t = { hello = 'HI', world = false, n = 42, bad = {} }");
  // Besides escapes and replacement types, the rows cover the count. Where lua_Integer has 64
  // bits, 2^32 is cut to the int 0 and replaces nothing, and 2^32 + 1 is cut to 1 and replaces
  // once.
  const char* cases[] = {
      "'hello world', 'o', '0'", "'hello world', '(o)', '[%1]'", "'hello world', 'o', '%0%0'",
      "'hello world', 'o', '%%'", "'hello world', 'o', '%x'", "'hello world', 'o', 'x%'",
      "'hello world', 'o', '%2'", "'hello world', '(o)', '%2'", "'hello world', 'o', '%1'",
      "'hello world', '%w+', t", "'n bad', '%w+', t", "'hello world', '%w+', string.upper",
      "'hello world', '%w+', function() return false end",
      "'hello world', '%w+', function() return {} end",
      "'hello world', '(%w)(%w*)', function(a, b) return b .. a end",
      "'abc', '', '-'", "'abc', '%w*', '-'", "'abc', 'x*', '-'", "'abc', '^', '>'", "'abc', '$', '<'",
      "'abc', '^a', ''", "'aaa', 'a', 'b', 2", "'aaa', 'a', 'b', 0", "'aaa', 'a', 'b', -1",
      "'aaa', 'a', 'b', 2^32", "'aaa', 'a', 'b', 2^32 + 1", "'aaa', 'a', true", "'aaa', 'a'",
      "'aaa', 'a', 5", "'abc', '()', '%1'", "'abc', '.', { a = 1, b = true }", "'x', '(', 'y'",
      "'hello', 'l+', function(s) error('inside') end", "'a b c', ' ', '%%%0'",
  };
  for (const char* args : cases) {
    EXPECT_EQ("same", lua_.Run(std::string("return same('gsub', ") + args + ")")) << "gsub(" << args << ")";
  }
}

// Patterns and subjects built at random from pieces that reach every part of
// the matcher; a fixed seed, so a failure names a case that repeats.
TEST_F(StringPatternsTest, RandomPatternsGiveLuasOwnResults) {
  // The script returns the descriptions of at most five differences, so an empty string means that
  // all 20000 rounds agreed. random(n) yields 1 to n, which makes patterns of 1 to 7 pieces and
  // subjects of 0 to 11 letters. Many patterns are malformed, and then the error texts are
  // compared. The gsub replacement '<%0>' puts brackets around each match, so its extent shows in
  // the result.
  EXPECT_EQ("", lua_.Run(R"(
    local pieces = { 'a', 'b', '.', '%a', '%d', '%s', '%S', '[ab]', '[^a]', '[a-c]', '[%d%s]', '(', ')',
                     '()', '*', '+', '-', '?', '^', '$', '%b()', '%bab', '%f[%w]', '%f[%s]', '%1', '%2',
                     '%', '[', ']', '%z', 'x', ' ', '%%' }
    local letters = { 'a', 'b', 'c', ' ', '(', ')', '1', 'x', '\0', '%' }
    local seed = 12345
    local function random(n)
      seed = (seed * 1103515245 + 12345) % 2147483648
      return seed % n + 1
    end
    local bad = {}
    for i = 1, 20000 do
      local p, s = {}, {}
      for k = 1, random(7) do p[k] = pieces[random(#pieces)] end
      for k = 1, random(12) - 1 do s[k] = letters[random(#letters)] end
      p, s = table.concat(p), table.concat(s)
      for _, f in ipairs({ 'find', 'match', 'gmatch' }) do
        local r = same(f, s, p)
        if r ~= 'same' and #bad < 5 then bad[#bad + 1] = f .. ('(%q, %q)\n'):format(s, p) .. r end
      end
      local r = same('gsub', s, p, '<%0>')
      if r ~= 'same' and #bad < 5 then bad[#bad + 1] = ('gsub(%q, %q)\n'):format(s, p) .. r end
    end
    return table.concat(bad, '\n')
  )"));
}

// A state whose runs watch a stop that is already raised with no grace.
TEST(StringPatternsStopTest, ABacktrackingMatchEndsAtTheStop) {
  // Declared before the context, which is given its address, so that it is destroyed after it.
  pipeline::Event event;
  scriptmod::ScriptContext context(0, &event, std::chrono::milliseconds(0));
  testsupport::LuaSnippets lua(context.NewState());
  ReplaceStringPatterns(lua.get());
  scriptmod::ScriptStop& stop = context.stop();
  // The rows cover all four functions and the plain search. In the first, each of 40 optional
  // items can take or leave an 'a', so the number of ways to try grows exponentially. In the last,
  // each of 500000 start positions fails only at the final byte of a needle of 500001 bytes, and
  // PlainFind charges 7813 steps for each. The trim and gmatch rows need only about one pass over
  // their long subjects, which is still enough work to reach a look at the stop.
  const char* cases[] = {
      "string.find(('a'):rep(40), ('a?'):rep(40) .. ('a'):rep(40))",
      "((' '):rep(100000) .. 'x' .. (' '):rep(100000)):match('^%s*(.-)%s*$')",
      "(('a'):rep(300000)):gsub('a-b', '')",
      "for w in (('ab'):rep(100000)):gmatch('(a.-)b$') do end",
      "(('a'):rep(1000000)):find(('a'):rep(500000) .. 'b', 1, true)",
  };
  for (const char* code : cases) {
    SCOPED_TRACE(code);
    // Clears the mark left by the previous case; otherwise the check at the end of the loop would
    // pass even if this case was never interrupted.
    stop.set_interrupted(false);
    event.Raise();
    const auto began = std::chrono::steady_clock::now();
    // The verdict comes from the clock and the stop; the text returned only explains a failure.
    std::string out = lua.Run(std::string("return pcall(function() ") + code + " end)");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    // Time alone proves little, since a row that needs one pass could finish within the limit by
    // itself; this shows that the stop really ended it.
    EXPECT_TRUE(stop.interrupted()) << out;
  }
}

}  // namespace
}  // namespace luaworker
