// The block reader of reqmod's body over the native-reader seam: whole
// blocks from short reads, a buffer that grows past its first size, the end,
// a failed read and a file that cannot be read at all; over Lua's own files,
// one closed under the reader; and over protected files, whose reads under
// 128 bytes go through the surplus that the object keeps behind the seam.
#include "luaicap/file_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <lua.hpp>
#include <string>
#include <vector>

#include "scriptmod/lua_file_reader.h"
#include "scriptmod/module_support.h"
#include "scriptmod/native_reader.h"
#include "scriptmod/script_context.h"
#include "testing/lua_snippets.h"
#include "testing/temp_dir.h"
#include "unprotect/unprotect_module.h"
#include "util/file_io.h"

namespace luaicap {
namespace {

constexpr char kType[] = "test.file";

// A file object of a test type with a native reader: its reads give at most
// `max_read` bytes; the read numbered `fail_at` (from 1) fails; `closed`
// makes every read a misuse.
struct TestFile {
  const std::string* data;
  size_t pos;
  size_t max_read;
  int reads;
  int fail_at;
  bool closed;
};

bool IsOpen(lua_State* L, int idx) {
  TestFile* f = scriptmod::TestBox<TestFile>(L, idx, kType);
  return f != nullptr && !f->closed;
}

scriptmod::NativeRead Read(lua_State* L, int idx, char* out, size_t size) {
  scriptmod::NativeRead r;
  TestFile* f = scriptmod::TestBox<TestFile>(L, idx, kType);
  if (f == nullptr || f->closed) {
    r.outcome = scriptmod::NativeRead::Outcome::kMisuse;
    r.message = "test file closed";
    return r;
  }
  if (++f->reads == f->fail_at) {
    r.outcome = scriptmod::NativeRead::Outcome::kFailed;
    r.message = "disk on fire";
    return r;
  }
  r.count = std::min({size, f->max_read, f->data->size() - f->pos});
  std::memcpy(out, f->data->data() + f->pos, r.count);
  f->pos += r.count;
  return r;
}

const scriptmod::NativeReader kTestReader{IsOpen, Read};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class FileBlocksTest : public ::testing::Test {
 protected:
  FileBlocksTest() {
    scriptmod::RegisterLuaFileReader(lua_.get());
    lua_register(lua_.get(), "blocks", NewFileBlocks);
  }

  // Pushes a test file over `data` as the global `f`.
  void NewTestFile(const std::string* data, size_t max_read, int fail_at = 0) {
    lua_State* L = lua_.get();
    TestFile* f = scriptmod::NewBox<TestFile>(L);
    *f = TestFile{data, 0, max_read, 0, fail_at, false};
    luaL_newmetatable(L, kType);
    scriptmod::RegisterNativeReader(L, -1, &kTestReader);
    lua_setmetatable(L, -2);
    lua_setglobal(L, "f");
  }

  testsupport::LuaSnippets lua_;
};

TEST_F(FileBlocksTest, BlocksFromEveryKindOfRead) {
  struct Case {
    const char* name;
    size_t size;      // of the file
    size_t max_read;  // per read of the file
    size_t block;     // asked per fill
    std::vector<size_t> want;  // the fills' lengths, ending at the 0 of the end
  } cases[] = {
      {"short reads topped up to whole blocks", 10000, 1000, 4096, {4096, 4096, 1808, 0}},
      {"reads larger than a block", 10000, 1 << 20, 4096, {4096, 4096, 1808, 0}},
      {"one-byte reads", 300, 1, 128, {128, 128, 44, 0}},
      {"growth past the first buffer", 300000, 65536, 262144, {262144, 37856, 0}},
      {"a block of one byte", 3, 1 << 20, 1, {1, 1, 1, 0}},
      {"an empty file", 0, 1 << 20, 4096, {0}},
      {"a file of exactly one block", 4096, 1000, 4096, {4096, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(c.size);
    NewTestFile(&data, c.max_read);
    lua_.Run("b = blocks(f) got = {}");
    size_t at = 0;
    for (size_t want : c.want) {
      EXPECT_EQ(std::to_string(want) + "|" + std::to_string(want),
                lua_.Run("return b:fill(" + std::to_string(c.block) + "), #b"));
      lua_.SetString("want", data.substr(at, want));
      EXPECT_EQ("true", lua_.Run("return b:string() == want"));
      at += want;
    }
    // After the end, fills keep giving 0 and the buffer is gone.
    EXPECT_EQ("0|", lua_.Run("return b:fill(4096), b:string()"));
  }
}

TEST_F(FileBlocksTest, FailuresAndFilesThatCannotBeRead) {
  const std::string data = Pattern(10000);
  // The third read fails: the block being filled is dropped.
  NewTestFile(&data, 1000, 3);
  EXPECT_EQ("nil|disk on fire|0", lua_.Run("b = blocks(f) local n, e = b:fill(4096) return n, e, #b"));
  // A file that cannot be read raises its reader's error.
  NewTestFile(&data, 1000);
  lua_.Run("b = blocks(f)");
  lua_getglobal(lua_.get(), "f");
  scriptmod::TestBox<TestFile>(lua_.get(), -1, kType)->closed = true;
  lua_pop(lua_.get(), 1);
  EXPECT_EQ("error: test file closed", lua_.Run("return b:fill(4096)"));
  // A closed file, a table with a read method and a number get no reader.
  EXPECT_EQ("nil|nil|nil", lua_.Run("return blocks(f), blocks({ read = function() end }), blocks(1)"));
}

TEST_F(FileBlocksTest, LuaFilesReadNativelyAndAClosedOneRaisesLuasError) {
  testsupport::TempDir tmp("file-blocks");
  const std::string data = Pattern(70000);
  lua_.SetString("path", tmp.Write("f.bin", data));
  lua_.SetString("data", data);
  EXPECT_EQ("65536|4464|0|true",
            lua_.Run("local f = assert(io.open(path, 'rb')) local b = blocks(f) "
                     "local n1 = b:fill(65536) local first = b:string() "
                     "local n2 = b:fill(65536) local whole = first .. b:string() "
                     "local n3 = b:fill(65536) f:close() "
                     "return n1, n2, n3, whole == data"));
  EXPECT_EQ("error: attempt to use a closed file",
            lua_.Run("local f = assert(io.open(path, 'rb')) local b = blocks(f) f:close() "
                     "return b:fill(10)"));
  EXPECT_EQ("nil", lua_.Run("local f = assert(io.open(path, 'rb')) f:close() return blocks(f)"));
}

TEST_F(FileBlocksTest, ProtectedFilesInBlocksOfAnySize) {
  lua_.Preload({{"unprotect", unprotect::OpenUnprotect}});
  const std::string corpus = std::string(KQ_CORPUS_DIR) + "/";
  util::Result<std::string> plain = util::ReadWholeFile(corpus + "md5_200000.plain");
  ASSERT_TRUE(plain.ok());
  lua_.SetString("path", corpus + "md5_200000.qln");
  lua_.SetString("plain", plain.value());
  struct Case {
    size_t block;
    const char* want;  // fills, the end, and whether the blocks rebuild the plaintext
  } cases[] = {
      {100, "2000|0|true"},         // each under the engine's smallest read
      {1, "200000|0|true"},         // byte by byte
      {127, "1575|0|true"},         // 1574 whole blocks and one of 10 bytes
      {65600, "4|0|true"},          // across the engine's read chunks
      {1 << 20, "1|0|true"},        // the whole file in one block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(c.want, lua_.Run(
                          "local f = assert(require('unprotect').open(path, 'correct horse')) "
                          "local b = assert(blocks(f)) local parts, n = {}, 0 "
                          "while true do local got = assert(b:fill(" + std::to_string(c.block) +
                          ")) if got == 0 then break end n = n + 1 parts[n] = b:string() end "
                          "local ended = b:fill(1) f:close() "
                          "return n, ended, table.concat(parts) == plain"));
  }
  EXPECT_EQ("nil|File is closed",
            lua_.Run("local f = assert(require('unprotect').open(path, 'correct horse')) "
                     "local b = blocks(f) f:close() return b:fill(100)"));
}

// The block buffer counts against the state's memory limit while a reader
// holds it: a block the limit has no room for fails with "not enough memory"
// (and marks the limit as reached), one that fits is read and its charge
// given back when released; a released buffer above 16 MiB is not kept as
// the worker's spare.
TEST(FileBlocksMemoryTest, TheBufferCountsAgainstTheLimitAndLargeOnesAreNotKept) {
  testsupport::TempDir tmp("file-blocks-memory");
  scriptmod::ScriptContext context(48, nullptr, std::chrono::milliseconds(0));
  testsupport::LuaSnippets lua(context.NewState());
  scriptmod::RegisterLuaFileReader(lua.get());
  lua_register(lua.get(), "blocks", NewFileBlocks);
  lua.SetString("path", tmp.Write("f.bin", std::string(40 << 20, 'z')));
  lua.Run("f = assert(io.open(path, 'rb'))");
  const size_t before = context.memory().used();
  struct Case {
    const char* name;
    const char* code;
    const char* want;
    bool refused;
    size_t spare;
  };
  const Case cases[] = {
      {"a block past the limit", "f:seek('set') local b = blocks(f) return pcall(b.fill, b, 2^30)",
       "false|not enough memory", true, 0},
      {"a block of 8 MiB, kept as the spare",
       "f:seek('set') local b = blocks(f) local n = b:fill(8 * 1048576) b:release() return n",
       "8388608", false, 8u << 20},
      {"a block of 24 MiB, not kept",
       "f:seek('set') local b = blocks(f) local n = b:fill(24 * 1048576) b:release() return n",
       "25165824", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context.memory().ClearRefused();
    context.icap_block().Free();
    EXPECT_EQ(c.want, lua.Run(c.code));
    EXPECT_EQ(c.refused, context.memory().refused());
    EXPECT_EQ(c.spare, context.icap_block().capacity());
    lua_gc(lua.get(), LUA_GCCOLLECT, 0);
    EXPECT_LE(context.memory().used(), before + (64 << 10));
  }
  lua.Run("f:close()");
}

}  // namespace
}  // namespace luaicap
