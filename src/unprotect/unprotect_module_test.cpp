// Tests of the unprotect script module, driven through Lua snippets.
#include "unprotect/unprotect_module.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "scriptmod/native_reader.h"
#include "testing/temp_dir.h"
#include "unprotect/testsupport/unprotect_fixtures.h"

namespace {

using testsupport::CorpusPath;

// Lua helpers that the tests use as globals. In reads, an empty string would be listed as 0, since
// 0 is true in Lua, and a failed read is listed by its message, so one joined string shows both
// lengths and errors.
constexpr char kPrelude[] = R"lua(
  PW = 'correct horse'
  function plain(name)
    local f = assert(io.open(CORPUS .. name .. '.plain', 'rb'))
    local s = f:read('*a'); f:close(); return s
  end
  function open(name, pass) return unprotect.open(CORPUS .. name .. '.qln', pass or PW) end
  -- The results of `count` reads with `arg`: lengths of strings or messages.
  function reads(f, arg, count)
    local t = {}
    for i = 1, count do
      local s, e = f:read(arg)
      t[#t + 1] = s and #s or e
    end
    return table.concat(t, ',')
  end
)lua";

class UnprotectModuleTest : public ::testing::Test {
 protected:
  // A chunk without results yields an empty string, while a Lua error yields its text, so a broken
  // prelude stops the test here.
  void SetUp() override { ASSERT_EQ("", lua_.Run(kPrelude)); }
  std::string Run(const std::string& code) { return lua_.Run(code); }
  testsupport::UnprotectSnippets lua_;
};

// Expected strings hold the Lua results joined by "|", with nil spelled out. The passphrase with a
// zero byte starts with the right one, so it would open the file if it were cut at the zero; the
// refusal shows that its full length counts. CorpusPath("") ends in a slash, as CORPUS does, so
// the paths in the messages match.
TEST_F(UnprotectModuleTest, OpenOutcomes) {
  const std::string dir = CorpusPath("");
  testsupport::RunLuaCases(
      lua_, {
                {"missing", "return unprotect.open(CORPUS .. 'nope.qln', PW)",
                 "nil|File " + dir + "nope.qln open failure: No such file or directory"},
                {"plain file", "return open('plain_text')",
                 "nil|File is corrupt: " + dir + "plain_text.qln"},
                {"wrong passphrase", "return open('md5_1000', 'incorrect')",
                 "nil|Passphrase doesn't match"},
                {"damaged side file", "return open('side_damaged')",
                 "nil|File is corrupt: " + dir + "side_damaged.qln"},
                {"directory", "return unprotect.open(CORPUS, PW)",
                 "nil|File " + dir + " open failure: Is a directory"},
                {"zero byte in passphrase", "return open('md5_1000', PW .. '\\0tail')",
                 "nil|Passphrase doesn't match"},
                {"opens", "local f = open('md5_1000'); return type(f), f:size()", "userdata|1000"},
                {"side file", "return open('side_file'):size()", "70000"},
                {"empty passphrase", "return open('empty_passphrase', ''):size()", "777"},
            });
}

TEST_F(UnprotectModuleTest, ReadCounts) {
  // A count of 100000 is cut to one read chunk of 65536. Three chunks make 196608 bytes, which
  // leaves 3392 of the 200000 for the fourth read, and the fifth finds the end.
  testsupport::RunLuaCases(lua_, {
                                     {"100000", "return reads(open('md5_200000'), 100000, 5)",
                                      "65536,65536,65536,3392,EOF"},
                                 });
  // 65 reads of 1,000 bytes and one of 536 before the next read chunk.
  std::string want;
  // A read never joins two read chunks: 65 * 1000 = 65000 leaves 536 of the first 65536 bytes, and
  // these come back as a short read. The 67th read starts the next chunk and is full again.
  for (int i = 0; i < 65; ++i) want += "1000,";
  want += "536,1000";
  EXPECT_EQ(want, Run("return reads(open('md5_200000'), 1000, 67)"));
  // The content case keeps an empty string as the last element of parts and removes it before each
  // append; at the end the message follows it and is left out of the concat. Counts are truncated
  // before the check, so 128.9 is read as 128. The limit is tested as "not at least 128", which
  // also refuses NaN. 2^40 is cut to the read chunk before it is used as a buffer size.
  testsupport::RunLuaCases(
      lua_,
      {
          {"content", R"(
          local f, parts = open('md5_200000'), {}
          while true do
            local s, e = f:read(1000)
            if not s then parts[#parts + 1] = e break end
            parts[#parts] = nil
            parts[#parts + 1] = s
            parts[#parts + 1] = ''
          end
          local got = table.concat(parts, '', 1, #parts - 1)
          return got == plain('md5_200000'), parts[#parts])",
           "true|EOF"},
          {"fraction dropped", "return reads(open('md5_1000'), 128.9, 1)", "128"},
          {"too small",
           "local f = open('md5_1000'); return reads(f, 127, 1), reads(f, 0, 1), "
           "reads(f, -1, 1), reads(f, 0/0, 1)",
           "Output buffer too small|Output buffer too small|Output buffer too "
           "small|Output buffer too small"},
          {"huge count", "return reads(open('md5_200000'), 2^40, 2)", "65536,65536"},
          {"module form", "local f = open('md5_1000'); return #unprotect.read(f, 4096)", "1000"},
          {"empty", "return reads(open('empty'), 128, 1)", "EOF"},
      });
}

// A format is judged by its first two characters, so '*all' works like '*a'. The string '1000' is
// taken as a format, not converted to a number. At the end '*a' gives nil and EOF, where Lua's own
// files give an empty string. After a read of 1000 bytes, '*a' begins with the 64536 bytes left of
// that chunk. In a truncated file the first 65536 bytes can be read by count, but '*a' gives up
// everything on failure, and the failure repeats on later reads.
TEST_F(UnprotectModuleTest, ReadFormats) {
  testsupport::RunLuaCases(
      lua_,
      {
          {"*a", "return open('md5_200000'):read('*a') == plain('md5_200000')", "true"},
          {"*all", "return open('sha256_70000'):read('*all') == plain('sha256_70000')", "true"},
          {"*l", "return open('md5_1000'):read('*l')", "nil|Unimplemented read format"},
          {"number as string", "return open('md5_1000'):read('1000')",
           "nil|Unimplemented read format"},
          {"*a twice", "local f = open('md5_1000'); f:read('*a'); return f:read('*a')", "nil|EOF"},
          {"*a empty", "return open('empty'):read('*a')", "nil|EOF"},
          {"*a after a read", R"(
          local f = open('md5_200000')
          local head = f:read(1000)
          return head .. f:read('*a') == plain('md5_200000'))",
           "true"},
          {"*a truncated", "local f = open('truncated'); return f:read('*a')", "nil|Read failed"},
          {"after failure", R"(
          local f = open('truncated')
          local r = reads(f, 65536, 3)
          return r, f:read('*a'))",
           "65536,Read failed,Read failed|nil|Read failed"},
      });
}

// The position counts what has been decrypted, not what the script has received: after a read of
// 1000 bytes it is 65536. A plain seek() asks for that same position and keeps the remaining 64536
// bytes, so the next read continues at byte 1001.
TEST_F(UnprotectModuleTest, Seek) {
  // Alignment is checked before whence, so 'bogus' with 1 gets the alignment message, while an
  // unknown whence with an aligned offset, such as 'SET', moves nothing and returns the position.
  // For 'end' in 200000 bytes the state seeks to 199936 and decrypts the last 64 bytes; pending
  // plaintext is dropped first, or the next read would return it instead of EOF. A later seek()
  // then finds the unaligned position 200000 and skips the move. From 256, -384 leads to -128 and
  // is refused. 2^70 is a multiple of 128, so it fails on range, but infinity fails the alignment
  // test.
  testsupport::RunLuaCases(
      lua_,
      {
          {"fresh", "return open('md5_200000'):seek()", "0"},
          {"after 65536", "local f = open('md5_200000'); f:read(65536); return f:seek()", "65536"},
          {"after 1000", R"(
          local f = open('md5_200000'); f:read(1000)
          local pos = f:seek()
          return pos, f:read(1000) == plain('md5_200000'):sub(1001, 2000))",
           "65536|true"},
          {"unaligned", "return open('md5_200000'):seek('set', 100)",
           "nil|Offset must be a multiple of 128 bytes"},
          {"unaligned with any whence", "return open('md5_200000'):seek('bogus', 1)",
           "nil|Offset must be a multiple of 128 bytes"},
          {"end", "local f = open('md5_200000'); return f:seek('end'), f:read(1000)",
           "200000|nil|EOF"},
          {"end aligned", "local f = open('md5_65536'); return f:seek('end'), f:read(1000)",
           "65536|nil|EOF"},
          {"end after a partial read", R"(
          local f = open('md5_200000'); f:read(1000)
          return f:seek('end'), f:read(1000))",
           "200000|nil|EOF"},
          {"end after a partial read, aligned size", R"(
          local f = open('md5_65536'); f:read(1000)
          return f:seek('end'), f:read(1000))",
           "65536|nil|EOF"},
          {"end then set", R"(
          local f = open('md5_200000'); f:read(1000); f:seek('end')
          return f:seek('set', 1024), f:read(128) == plain('md5_200000'):sub(1025, 1152))",
           "1024|true"},
          {"end then cur", "local f = open('md5_200000'); f:seek('end'); return f:seek()",
           "200000"},
          {"set", R"(
          local f = open('md5_200000')
          local pos = f:seek('set', 65536)
          return pos, f:read(65536) == plain('md5_200000'):sub(65537, 131072))",
           "65536|true"},
          {"cur", R"(
          local f = open('md5_200000')
          f:seek('set', 1280)
          return f:seek('cur', 256), f:read(128) == plain('md5_200000'):sub(1537, 1664))",
           "1536|true"},
          {"SET changes nothing",
           "local f = open('md5_200000'); f:seek('set', 256); return f:seek('SET', 1024)", "256"},
          {"beyond the end", R"(
          local f = open('md5_200000')
          local a, b = f:seek('set', 200064)
          return a, b, f:seek(), #f:read(65536))",
           "nil|Offset out of range|0|65536"},
          {"before the start", R"(
          local f = open('md5_200000')
          f:seek('set', 256)
          local a, b = f:seek('cur', -384)
          return a, b, f:seek(), f:read(128) == plain('md5_200000'):sub(257, 384))",
           "nil|Offset out of range|256|true"},
          {"far outside", "return open('md5_200000'):seek('set', 2^70)", "nil|Offset out of range"},
          {"not finite", "return open('md5_200000'):seek('set', 1/0)",
           "nil|Offset must be a multiple of 128 bytes"},
          {"module form", "local f = open('md5_200000'); return unprotect.seek(f, 'set', 128)",
           "128"},
      });
}

TEST_F(UnprotectModuleTest, CloseAndUseAfterClose) {
  // close returns its argument, also when the object is already closed. The table constructors
  // around the calls catch both nil and the message. A bad format is reported before the closed
  // state because the format is checked first.
  testsupport::RunLuaCases(
      lua_, {
                {"twice", R"(
          local f = open('md5_1000')
          return f:close() == f, f:close() == f, unprotect.close(f) == f)",
                 "true|true|true"},
                {"use after close", R"(
          local f = open('md5_1000'); f:close()
          local r = {}
          for _, v in ipairs({{f:read(128)}, {f:read('*a')}, {f:size()}, {f:seek()},
                              {f:seek('set', 0)}}) do
            r[#r + 1] = tostring(v[1]) .. ':' .. tostring(v[2])
          end
          return table.concat(r, ' '))",
                 "nil:File is closed nil:File is closed nil:File is closed nil:File is closed "
                 "nil:File is closed"},
                {"bad format still reported",
                 "local f = open('md5_1000'); f:close(); return f:read('*l')",
                 "nil|Unimplemented read format"},
            });
}

TEST_F(UnprotectModuleTest, ArgumentErrors) {
  // In a method call Lua does not count the object itself, so the missing count of f:read() is
  // argument #1 although the C function finds it at index 2. Called through the module table, the
  // object is argument #1. io.stdout is a userdata and so passes the type check; it is refused by
  // its metatable, with another message than a plain string gets.
  testsupport::RunLuaCases(
      lua_,
      {
          {"open without path", "return unprotect.open()",
           "error: test:1: bad argument #1 to 'open' (string expected, got no value)"},
          {"open without passphrase", "return unprotect.open('x')",
           "error: test:1: bad argument #2 to 'open' (string expected, got no value)"},
          {"read without count", "return open('md5_1000'):read()",
           "error: test:1: bad argument #1 to 'read' (number or string expected, got no value)"},
          {"read with a table", "return open('md5_1000'):read({})",
           "error: test:1: bad argument #1 to 'read' (number or string expected, got table)"},
          {"other userdata", "return unprotect.read(io.stdout, 128)",
           "error: test:1: bad argument #1 to 'read' (cryptostate expected)"},
          {"not userdata", "return unprotect.size('x')",
           "error: test:1: bad argument #1 to 'size' (userdata expected, got string)"},
          {"seek whence", "return open('md5_1000'):seek({})",
           "error: test:1: bad argument #1 to 'seek' (string expected, got table)"},
          {"decrypt_file", "return unprotect.decrypt_file(PW, 'x')",
           "error: test:1: bad argument #3 to 'decrypt_file' (string expected, got no value)"},
      });
}

TEST_F(UnprotectModuleTest, Metatable) {
  // The methods exist once: the module copies the function values from the metatable, so comparing
  // them with == holds. The last value shows that no __tostring is set. A second require returns
  // the table cached by the first.
  testsupport::RunLuaCases(
      lua_, {
                {"registry", R"(
          local mt = getmetatable(open('md5_1000'))
          return mt == debug.getregistry()['ENCFILE*'], mt.__index == mt,
                 mt.read == unprotect.read, mt.close == unprotect.close,
                 mt.size == unprotect.size, mt.seek == unprotect.seek, mt.__tostring)",
                 "true|true|true|true|true|true|nil"},
                {"second require", "return require('unprotect') == unprotect", "true"},
            });
}

// The count also includes the "." and ".." entries and the descriptor of the directory being read.
// These are the same in every call, so compare two results rather than using one as an absolute
// number.
int CountOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST_F(UnprotectModuleTest, DroppedObjectsAreClosedByTheCollector) {
  // Clears what the setup left behind, so that the later collection can only bring the count back
  // to this baseline.
  Run("collectgarbage('collect')");
  const int before = CountOpenFds();
  // Each object is dropped in the middle of its file with plaintext pending, and nothing calls
  // close.
  EXPECT_EQ("200", Run(R"(
      local n = 0
      for i = 1, 200 do
        local f = open('md5_200000')
        f:read(1000)
        n = n + 1
      end
      return n)"));
  // Shows that dropped objects still hold descriptors at this point; without it the final
  // comparison could pass with nothing left to collect.
  EXPECT_GT(CountOpenFds(), before);
  Run("collectgarbage('collect')");
  EXPECT_EQ(before, CountOpenFds());
  // A closed object collected later, and objects alive at lua_close, are fine.
  Run("local f = open('md5_1000'); f:close(); kept = open('md5_1000')");
}

// nread(f, n): one read of `f` through its native reader (the seam that
// other modules read objects through): the string, or nil and the message.
int NativeRead(lua_State* L) {
  // Found by stack index, so f must be the first argument. An object without a registered reader
  // raises an error instead of returning nil.
  const scriptmod::NativeReader* reader = scriptmod::FindNativeReader(L, 1);
  if (reader == nullptr) return luaL_error(L, "no native reader");
  std::string buffer(static_cast<size_t>(luaL_checkinteger(L, 2)), '\0');
  scriptmod::NativeRead r = scriptmod::ReadNative(L, 1, reader, buffer.data(), buffer.size());
  // The end of the data is not a failure here: the outcome stays kOk with a count of 0, and the
  // script gets an empty string. Lua's own read method returns nil and EOF in that case.
  if (r.outcome != scriptmod::NativeRead::Outcome::kOk) {
    lua_pushnil(L);
    lua_pushstring(L, r.message.c_str());
    return 2;
  }
  // Takes the length from the reader, since a read may fill less of the buffer than was asked for.
  lua_pushlstring(L, buffer.data(), r.count);
  return 1;
}

// Native reads of any count, down to one byte: what a read under 128 bytes
// decrypts beyond its count is kept by the object and handed out first to
// the next read, native or Lua, so every byte comes once and in order.
TEST_F(UnprotectModuleTest, NativeReadsOfAnyCountShareTheObjectsPlaintext) {
  lua_register(lua_.get(), "nread", NativeRead);
  // The first native read of 10 decrypts 128 bytes and keeps 118, which is all the next Lua read
  // returns although it asked for 1000. The reads up to '*a' add up to 6259 bytes, so '*a' returns
  // the other 193741, and a further native read gives length 0. Seeking to the end must drop the
  // kept bytes, or the read after it would return one of them. Closing drops them as well, and the
  // read then fails.
  testsupport::RunLuaCases(
      lua_, {
                {"mixed reads rebuild the plaintext",
                 "local f = open('md5_200000') local parts, sizes = {}, {}\n"
                 "local function take(s) parts[#parts + 1] = s sizes[#sizes + 1] = #s end\n"
                 "take(nread(f, 10)) take(f:read(1000)) take(f:read(1000))\n"
                 "take(nread(f, 1)) take(nread(f, 127)) take(nread(f, 5000))\n"
                 "take(nread(f, 3)) take(f:read('*a'))\n"
                 "local n = nread(f, 7)\n"
                 "return table.concat(sizes, ','), table.concat(parts) == plain('md5_200000'), "
                 "  #n",
                 "10,118,1000,1,127,5000,3,193741|true|0"},
                {"the end is a count of 0",
                 "local f = open('md5_1000') local a = nread(f, 1000) local b = nread(f, 1) "
                 "return #a, #b",
                 "1000|0"},
                {"seek to the end drops what a short read kept",
                 "local f = open('md5_1000') nread(f, 1) return f:seek('end'), #nread(f, 1)",
                 "1000|0"},
                {"a closed object",
                 "local f = open('md5_1000') nread(f, 1) f:close() return nread(f, 10)",
                 "nil|File is closed"},
            });
}

class DecryptFileTest : public UnprotectModuleTest {
 protected:
  // The base setup comes first because it loads the prelude. OUT ends in a slash so that the
  // snippets can append a bare file name.
  void SetUp() override {
    UnprotectModuleTest::SetUp();
    Run("OUT = '" + dir_ + "/'");
  }
  // Declared before dir_, whose initialiser reads its path.
  testsupport::TempDir tmp_{"unprotect-test"};
  std::string dir_ = tmp_.path().string();
};

TEST_F(DecryptFileTest, WritesThePlaintext) {
  // The created file's mode depends on the process umask, so the test sets it: 0666 without 022
  // gives 0644, and without 077 gives 0600. The old value is put back once both modes are checked.
  mode_t old = umask(022);
  // Success returns two values, the byte count and an explicit nil in the place of the message.
  EXPECT_EQ("200000|nil",
            Run("return unprotect.decrypt_file(PW, CORPUS .. 'md5_200000.qln', OUT .. 'a')"));
  EXPECT_TRUE(testsupport::ReadFile(dir_ + "/a") ==
              testsupport::ReadFile(CorpusPath("md5_200000.plain")));
  struct stat st;
  ASSERT_EQ(0, stat((dir_ + "/a").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  umask(077);
  // An empty plaintext is a success with a count of 0, and the output file is still created.
  EXPECT_EQ("0|nil", Run("return unprotect.decrypt_file(PW, CORPUS .. 'empty.qln', OUT .. 'b')"));
  ASSERT_EQ(0, stat((dir_ + "/b").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(0, st.st_size);
  umask(old);
  // An existing, longer file is truncated.
  EXPECT_EQ("1000|nil",
            Run("return unprotect.decrypt_file(PW, CORPUS .. 'md5_1000.qln', OUT .. 'a')"));
  // The file held 200000 bytes from the first call, so equality also shows that no old tail is
  // left behind the new 1000 bytes.
  EXPECT_TRUE(testsupport::ReadFile(dir_ + "/a") ==
              testsupport::ReadFile(CorpusPath("md5_1000.plain")));
}

TEST_F(DecryptFileTest, Failures) {
  // With a wrong passphrase the input fails to open before the output is created, so no file
  // appears. Truncated input is noticed only while decrypting: the first 65536 bytes have been
  // written by then and stay in the output file, so a caller must look at the result and not at
  // whether the file exists.
  testsupport::RunLuaCases(
      lua_, {
                {"wrong passphrase", R"(
          local n, e = unprotect.decrypt_file('nope', CORPUS .. 'md5_1000.qln', OUT .. 'x')
          return n, e, io.open(OUT .. 'x') == nil)",
                 "nil|Passphrase doesn't match|true"},
                {"output not creatable",
                 "return unprotect.decrypt_file(PW, CORPUS .. 'md5_1000.qln', OUT .. 'no/such')",
                 "nil|open " + dir_ + "/no/such: No such file or directory"},
                {"output full",
                 "return unprotect.decrypt_file(PW, CORPUS .. 'md5_200000.qln', '/dev/full')",
                 "nil|write /dev/full: No space left on device"},
                {"truncated input", R"(
          local n, e = unprotect.decrypt_file(PW, CORPUS .. 'truncated.qln', OUT .. 't')
          local f = io.open(OUT .. 't', 'rb'); local s = f:read('*a'); f:close()
          return n, e, #s)",
                 "nil|Read failed|65536"},
            });
}

// Writing the plaintext over the protected file (or its side file) would
// destroy the input: refused under every name that leads to it, and nothing
// is changed.
class DecryptOverInputTest : public DecryptFileTest {
 protected:
  void SetUp() override {
    DecryptFileTest::SetUp();
    // The tests work on copies, so a refusal that failed to happen would damage these and not the
    // corpus that other tests read. side_file needs its metadata file beside it to open.
    for (const char* name : {"md5_200000.qln", "side_file.qln", "side_file.qln.qln-meta"}) {
      std::filesystem::copy_file(CorpusPath(name), dir_ + "/" + name);
    }
    // The directory has to exist for the path "sub/../md5_200000.qln" to resolve.
    ASSERT_EQ(0, mkdir((dir_ + "/sub").c_str(), 0755));
    ASSERT_EQ(0, symlink((dir_ + "/md5_200000.qln").c_str(), (dir_ + "/sym").c_str()));
    // A hard link is a second name for the same file, with no link to follow, so resolving paths
    // would not reveal that it is the input.
    ASSERT_EQ(0, link((dir_ + "/md5_200000.qln").c_str(), (dir_ + "/hard").c_str()));
  }
};

TEST_F(DecryptOverInputTest, RefusedUnderEveryName) {
  const std::string in = dir_ + "/md5_200000.qln";
  const std::string side = dir_ + "/side_file.qln";
  // The spellings differ from the input's in all but the first case, so comparing path strings
  // would miss them. The messages repeat each path as the caller wrote it. The last case aims at
  // the metadata file, which has its own wording.
  const struct {
    const char* name;
    std::string input;
    std::string output;
    std::string want;
  } cases[] = {
      {"same path", in, in, "nil|Output file " + in + " is the input file " + in},
      {"other spelling", in, dir_ + "/sub/../md5_200000.qln",
       "nil|Output file " + dir_ + "/sub/../md5_200000.qln is the input file " + in},
      {"symbolic link", in, dir_ + "/sym",
       "nil|Output file " + dir_ + "/sym is the input file " + in},
      {"hard link", in, dir_ + "/hard",
       "nil|Output file " + dir_ + "/hard is the input file " + in},
      {"side file", side, side + ".qln-meta",
       "nil|Output file " + side + ".qln-meta is the metadata file of " + side},
  };
  // Taken before any attempt, so each case is compared with the untouched content and not with
  // what an earlier case left.
  const std::string before = testsupport::ReadFile(in);
  const std::string side_before = testsupport::ReadFile(side + ".qln-meta");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want,
              Run("return unprotect.decrypt_file(PW, '" + c.input + "', '" + c.output + "')"));
    // Checked after each case, since an output opened for writing would be truncated even if the
    // call then reported the refusal.
    EXPECT_TRUE(testsupport::ReadFile(in) == before);
    EXPECT_TRUE(testsupport::ReadFile(side + ".qln-meta") == side_before);
  }
  // The inputs are whole: they still decrypt, also next to each other.
  EXPECT_EQ("200000|nil", Run("return unprotect.decrypt_file(PW, '" + in + "', '" + in + ".out')"));
  EXPECT_TRUE(testsupport::ReadFile(in + ".out") ==
              testsupport::ReadFile(CorpusPath("md5_200000.plain")));
  // stoul reads the leading count of "70000|nil" and stops at the bar. A failure would begin with
  // "nil", make it throw and so fail the test.
  EXPECT_EQ(
      testsupport::ReadFile(CorpusPath("side_file.plain")).size(),
      std::stoul(Run("return unprotect.decrypt_file(PW, '" + side + "', '" + side + ".out')")));
}

}  // namespace
