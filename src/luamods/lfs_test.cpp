// Tests of the lfs script module in a real temporary directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "luamods/lfs_module.h"
#include "testing/lua_snippets.h"
#include "testing/temp_dir.h"

namespace luamods {
namespace {

// Runs Lua snippets against the lfs module and compares their results, joined with "|", with
// expected text. Each test gets a fresh fixture, so its own temporary directory and Lua state;
// SetUp gives scripts the path as DIR and loads the module into the global lfs. One test walks a
// chain of file operations, and the other two check the errors raised by the library and by the
// replaced functions.
class LfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lua_.SetString("DIR", dir_);
    // The chunk returns no values, so success is the empty string and an error text would differ
    // from it. names() sorts because lfs.dir promises no order.
    ASSERT_EQ("", lua_.Run(R"(
      lfs = require('lfs')
      function names(path)
        local t = {}
        for name in lfs.dir(path) do t[#t + 1] = name end
        table.sort(t)
        return table.concat(t, ',')
      end)"));
  }
  std::string Run(const std::string& code) { return lua_.Run(code); }

  // Declared in order of use: dir_ is read from temp_, so temp_ must be constructed first.
  testsupport::TempDir temp_{"lfs"};
  const std::string dir_ = temp_.path().string();
  testsupport::LuaSnippets lua_{{"lfs", OpenLfs}};
};

TEST_F(LfsTest, OfferedFunctions) {
  struct Case {
    const char* name;
    const char* code;
    const char* want;
  };
  // The cases share one directory and build on each other, so their order matters. "sub" from the
  // first case is used until the last one removes it; "dir" lists the a.txt, l and h made before
  // it, and the link count 2 is a.txt plus h, as a symlink adds none. "dir object" counts 3
  // entries: ".", ".." and "sub". The chdir case must go back, since the working directory belongs
  // to the whole process.
  const std::vector<Case> cases = {
      {"mkdir", "return lfs.mkdir(DIR .. '/sub')", "true"},
      {"mkdir again", "local ok, err = lfs.mkdir(DIR .. '/sub') return ok, err", "nil|File exists"},
      {"attributes of a directory", "return lfs.attributes(DIR .. '/sub', 'mode')", "directory"},
      {"touch creates nothing", "return lfs.touch(DIR .. '/none')",
       "nil|No such file or directory|2"},
      {"a file", R"(
         local f = assert(io.open(DIR .. '/sub/a.txt', 'w')) f:write('12345') f:close()
         assert(lfs.touch(DIR .. '/sub/a.txt', 1000000000, 1200000000))
         local a = lfs.attributes(DIR .. '/sub/a.txt')
         return a.mode, a.size, a.access, a.modification)",
       "file|5|1000000000|1200000000"},
      {"attributes of a missing path",
       "local a, err = lfs.attributes(DIR .. '/missing') return a, err",
       "nil|cannot obtain information from file '*/missing': No such file or directory"},
      {"symlink", R"(
         assert(lfs.link(DIR .. '/sub/a.txt', DIR .. '/sub/l', true))
         return lfs.symlinkattributes(DIR .. '/sub/l', 'mode'),
                lfs.attributes(DIR .. '/sub/l', 'mode'),
                lfs.symlinkattributes(DIR .. '/sub/l').target)",
       "link|file|*/sub/a.txt"},
      {"hard link", R"(
         assert(lfs.link(DIR .. '/sub/a.txt', DIR .. '/sub/h'))
         return lfs.attributes(DIR .. '/sub/h', 'nlink'))",
       "2"},
      {"dir", "return names(DIR .. '/sub')", ".,..,a.txt,h,l"},
      {"dir object", R"(
         local iter, d = lfs.dir(DIR)
         local seen = 0
         while d:next() do seen = seen + 1 end
         d:close()
         return seen)",
       "3"},
      {"chdir and currentdir", R"(
         local before = lfs.currentdir()
         assert(lfs.chdir(DIR .. '/sub'))
         local here = lfs.currentdir()
         assert(lfs.chdir(before))
         return here == DIR .. '/sub' or here, lfs.currentdir() == before)",
       "true|true"},
      {"chdir to a missing directory",
       "local ok, err = lfs.chdir(DIR .. '/missing') return ok, err",
       "nil|Unable to change working directory to '*/missing'\nNo such file or directory\n"},
      {"rmdir of a full directory", "local ok, err = lfs.rmdir(DIR .. '/sub') return ok, err",
       "nil|Directory not empty"},
      {"rmdir", R"(
         for _, n in ipairs({'a.txt', 'h', 'l'}) do assert(os.remove(DIR .. '/sub/' .. n)) end
         return lfs.rmdir(DIR .. '/sub'), names(DIR))",
       "true|.,.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.want;
    // Each * in an expected text stands for the temporary directory. The search restarts at the
    // beginning, so it ends only if dir_ itself holds no *.
    for (size_t at; (at = want.find('*')) != std::string::npos;) want.replace(at, 1, dir_);
    EXPECT_EQ(want, Run(c.code));
  }
}

TEST_F(LfsTest, ErrorsRaisedByTheLibraryUnwind) {
  // The library's errors carry the position of the calling chunk; these snippets are one line
  // long, hence "test:1:".
  EXPECT_EQ("error: test:1: cannot open " + dir_ + "/missing: No such file or directory",
            Run("return lfs.dir(DIR .. '/missing')"));
  EXPECT_EQ("error: test:1: bad argument #1 to 'mkdir' (string expected, got no value)",
            Run("return lfs.mkdir()"));
  EXPECT_EQ("error: test:1: invalid attribute name 'colour'",
            Run("return lfs.attributes(DIR, 'colour')"));
}

TEST_F(LfsTest, ReplacedFunctionsRaise) {
  for (const char* call : {"lfs.lock(io.stdout, 'w')", "lfs.unlock(io.stdout)", "lfs.lock_dir(DIR)",
                           "lfs.setmode(io.stdout, 'binary')"}) {
    SCOPED_TRACE(call);
    // No position in front here: the replacements raise the bare text, whatever the arguments.
    EXPECT_EQ("error: unimplemented function", Run(std::string("return ") + call));
  }
  // Nothing was locked or created on the way.
  EXPECT_EQ(".,..", Run("return names(DIR)"));
  EXPECT_EQ("true|true", Run("return require('lfs') == lfs, lfs == _G.lfs"));
}

}  // namespace
}  // namespace luamods
