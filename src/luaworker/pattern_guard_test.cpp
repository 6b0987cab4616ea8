#include "luaworker/pattern_guard.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <lua.hpp>
#include <string>
#include <thread>

namespace luaworker {
namespace {

// Runs `code` in a fresh guarded state on a thread with `stack` bytes of stack;
// returns the chunk's first result as text, or "error: " and the message.
std::string RunOnThread(size_t stack, const std::string& code) {
  struct Job {
    const std::string* code;
    std::string result;
  } job{&code, ""};
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    GuardPatterns(L);
    if (luaL_loadstring(L, j->code->c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
      j->result = std::string("error: ") + lua_tostring(L, -1);
    } else {
      const char* s = lua_tostring(L, -1);
      j->result = s != nullptr ? s : luaL_typename(L, -1);
    }
    lua_close(L);
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  EXPECT_EQ(0, pthread_create(&thread, &attr, body, &job));
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return job.result;
}

std::string OnScriptThread(const std::string& code) {
  return RunOnThread(kScriptThreadStackBytes, code);
}

// A chunk that sets s to n letters "a" and p to `item` n times, plus `extra`,
// then returns the first result of `call` as text.
std::string Chunk(const std::string& call, const std::string& item, size_t n,
                  const std::string& extra = "") {
  return "local n = " + std::to_string(n) + "\n" + "local s = string.rep('a', n)\n" +
         "local p = string.rep('" + item + "', n) .. '" + extra + "'\n" + "return tostring((" +
         call + "))";
}

// The deepest patterns allowed run to their end on a script thread; one byte
// more is an argument error of the call.
TEST(PatternGuardTest, BoundaryOnAScriptThread) {
  struct Case {
    const char* call;
    const char* item;  // two bytes: a pattern item of the deepest kind
    const char* want;  // the result at the limit, cut to 8 bytes
    const char* arg;   // how the error names the pattern argument
  };
  const Case cases[] = {
      {"string.match(s, p)", "a*", "aaaaaaaa", "#2 to 'match'"},
      {"string.match(s, p)", "a?", "aaaaaaaa", "#2 to 'match'"},
      {"s:match(p)", "a-", "", "#1 to 'match'"},
      {"string.find(s, p)", "a*", "1", "#2 to 'find'"},
      {"select(2, string.gsub(s, p, 'x'))", "a?", "2", "#2 to 'gsub'"},
      {"s:gsub(p, '')", "a?", "", "#1 to 'gsub'"},
      {"string.gmatch(s, p)()", "a*", "aaaaaaaa", "#2 to 'gmatch'"},
  };
  const size_t items = kMaxPatternBytes / 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " with " + c.item);
    EXPECT_EQ(c.want, OnScriptThread(Chunk(c.call, c.item, items)).substr(0, 8));
    EXPECT_EQ(std::string("error: [string \"local n = 8192...\"]:4: bad argument ") + c.arg +
                  " (pattern too long: 16385 bytes, at most 16384)",
              OnScriptThread(Chunk(c.call, c.item, items, "a")));
  }
}

TEST(PatternGuardTest, TheReportedPatternIsAScriptError) {
  std::string got = OnScriptThread(
      "return tostring(pcall(string.match, string.rep('a', 150000), string.rep('a?', 150000)))");
  EXPECT_EQ("false", got);
  got = OnScriptThread(
      "local ok, e = pcall(string.match, string.rep('a', 150000), string.rep('a?', 150000))\n"
      "return e");
  EXPECT_EQ("bad argument #2 to '?' (pattern too long: 300000 bytes, at most 16384)", got);
}

// Searches that never reach the matcher keep working with texts of any length.
TEST(PatternGuardTest, PlainSearchesAreNotLimited) {
  EXPECT_EQ("2", OnScriptThread("local p = string.rep('a.', 15000)\n"
                                "return (string.find('x' .. p, p, 1, true))"));
  EXPECT_EQ("1", OnScriptThread("local s = string.rep('xyz', 30000)\n"
                                "return (string.find(s, string.rep('xyz', 30000)))"));
  EXPECT_EQ(
      "error: [string \"local s = string.rep('xyz', 30000)...\"]:2: bad argument #2 to "
      "'find' (pattern too long: 90001 bytes, at most 16384)",
      OnScriptThread("local s = string.rep('xyz', 30000)\n"
                     "return (string.find(s, string.rep('xyz', 30000) .. '$'))"));
}

// The library's own behaviour shows through: results, argument errors, and
// functions of the state that are not the library's are left alone.
TEST(PatternGuardTest, TheLibraryBehaviourIsKept) {
  EXPECT_EQ(
      "error: [string \"return string.match(nil, 'a')\"]:1: bad argument #1 to 'match' "
      "(string expected, got nil)",
      OnScriptThread("return string.match(nil, 'a')"));
  EXPECT_EQ(
      "3 2 x-y-z 2 k=v",
      OnScriptThread(
          "local a, b = ('abc'):find('c')\n"
          "local t = {}\n"
          "for k, v in string.gmatch('k=v', '(%w+)=(%w+)') do t[1] = k .. '=' .. v end\n"
          "local g, n = string.gsub('x y z', ' ', '-')\n"
          "return a .. ' ' .. select(2, ('ab'):find('b')) .. ' ' .. g .. ' ' .. n .. ' ' .. t[1]"));
  EXPECT_EQ("true", OnScriptThread("return tostring(getmetatable('').__index == string)"));
}

// On a thread with little stack, long patterns are refused before they can
// overflow it; short ones work as ever.
TEST(PatternGuardTest, ASmallStackLimitsPatternsFurther) {
  const size_t small = size_t{256} << 10;
  std::string got = RunOnThread(small, Chunk("string.match(s, p)", "a*", 4000));
  EXPECT_NE(got.find("(pattern too long for the stack left: 8000 bytes)"), std::string::npos)
      << got;
  EXPECT_EQ("aaaaaaaa", RunOnThread(small, Chunk("string.match(s, p)", "a*", 500)).substr(0, 8));
}

TEST(PatternGuardTest, ScriptThreadsGetTheirStack) {
  ASSERT_TRUE(SetScriptThreadStackSize().ok());
  size_t size = 0;
  std::thread t([&size] {
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_getattr_np(pthread_self(), &attr));
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  });
  t.join();
  EXPECT_GE(size, kScriptThreadStackBytes);
}

}  // namespace
}  // namespace luaworker
