// Tests of the digest module: known answers from Python's hashlib
// (testdata/digest_kat.py), every kind of input, the refusals, the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "luamods/script_stop.h"
#include "luapolicy/archive_module.h"
#include "luapolicy/digest_module.h"
#include "pipeline/sync.h"
#include "scriptmod/lua_file_reader.h"
#include "scriptmod/script_context.h"
#include "testing/lua_snippets.h"
#include "testing/temp_dir.h"
#include "unprotect/unprotect_module.h"

namespace luapolicy {
namespace {

// The inputs that digest_kat.py names, made the same way.
std::map<std::string, std::string> KatInputs() {
  // The i / 256 term shifts the sequence by one every 256 bytes, so blocks differ: byte 0 is 0,
  // byte 256 is 1. The length is 17 more than a multiple of 64, which leaves a partial block at
  // the end for digests with 64-byte blocks.
  std::string pattern(3000017, '\0');
  for (size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<char>((i * 131 + i / 256) % 256);
  return {{"empty", ""},
          {"abc", "abc"},
          {"million_a", std::string(1000000, 'a')},
          {"pattern", pattern}};
}

// Gives each test a fresh directory holding the known inputs as files, and a Lua state with digest
// and unprotect loaded as globals. The scripts reach the files through DIR and CORPUS, which both
// end in a slash.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scriptmod::RegisterLuaFileReader(lua_.get());
    lua_.SetString("DIR", dir_ + "/");
    lua_.SetString("CORPUS", std::string(KQ_CORPUS_DIR) + "/");
    ASSERT_EQ("", lua_.Run("digest = require('digest') unprotect = require('unprotect')"));
    for (const auto& [name, bytes] : KatInputs()) {
      // The temporary stream closes at the end of this statement, so the bytes are on file before
      // a script opens it. Binary mode keeps the pattern's newline bytes unchanged.
      std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    }
  }

  testsupport::TempDir temp_{"digest"};
  // Members are initialised in declaration order, so temp_ must stay above this line.
  const std::string dir_ = temp_.path().string();
  testsupport::LuaSnippets lua_{{"digest", OpenDigest}, {"unprotect", unprotect::OpenUnprotect}};
};

// Hashes each input by path, through an open Lua file and in pieces, and expects the same digest
// from all three. The pieces of 1, 7, 65536 and 1000003 bytes make 1065547, so the pattern leaves
// 1934470 bytes for the last update. With shorter inputs the later pieces are clipped or empty,
// which also covers updates that add nothing.
TEST_F(DigestTest, KnownAnswersOverPathsFilesAndPieces) {
  std::ifstream kat(std::string(VALIDATOR_LUAPOLICY_TESTDATA) + "/digest_kat.txt");
  ASSERT_TRUE(kat.good());
  std::string alg, input, hex;
  int lines = 0;
  while (kat >> alg >> input >> hex) {
    ++lines;
    SCOPED_TRACE(alg + " " + input);
    lua_.SetString("ALG", alg);
    lua_.SetString("NAME", input);
    // Run joins a snippet's results with '|', so this checks the digest and the byte count
    // together.
    EXPECT_EQ(hex + "|" + std::to_string(KatInputs()[input].size()),
              lua_.Run("return digest.file(ALG, DIR .. NAME)"));
    EXPECT_EQ(
        hex,
        lua_.Run("local f = io.open(DIR .. NAME, 'rb') local h = digest.file(ALG, f) f:close() "
                 "return h"));
    // Pieces of odd sizes, through update, and the raw form.
    EXPECT_EQ(hex + "|true", lua_.Run(R"(
      local f = io.open(DIR .. NAME, 'rb') local s = f:read('*a') f:close()
      local d = digest.new(ALG)
      local at = 1
      for _, n in ipairs({1, 7, 65536, 1000003}) do d:update(s:sub(at, at + n - 1)) at = at + n end
      d:update(s:sub(at))
      local raw = d:final()
      local hex = raw:gsub('.', function(c) return string.format('%02x', c:byte()) end)
      return d:hex(), hex == d:hex())"));
  }
  // The loop ends quietly at the first line it cannot parse, so the count catches a table that is
  // cut short or empty.
  EXPECT_EQ(36, lines);
}

// Covers the kinds of input and their failures. A path that cannot be read gives nil and a
// message, while a closed file or a wrong type raises, which is why those cases go through pcall.
// Reading one byte of 'abc' first leaves 'bc', hence the count of 2.
TEST_F(DigestTest, ReadsWhatEachInputHolds) {
  testsupport::RunLuaCases(
      lua_,
      {
          {"a protected file's plaintext", R"(
         local f = assert(unprotect.open(CORPUS .. 'md5_200000.qln', 'correct horse'))
         local got = digest.file('sha256', f) f:close()
         return got == digest.file('sha256', CORPUS .. 'md5_200000.plain'))",
           "true"},
          {"a Lua file from its position", R"(
         local f = io.open(DIR .. 'abc', 'rb') f:read(1)
         local h, n = digest.file('md5', f) f:close()
         return h == digest.new('md5'):update('bc'):hex(), n)",
           "true|2"},
          {"a missing path", "return digest.file('sha1', DIR .. 'none')",
           "nil|" + dir_ + "/none: No such file or directory"},
          {"a directory", "return digest.file('sha1', DIR)", "nil|" + dir_ + "/: Is a directory"},
          {"a device", "return digest.file('sha1', '/dev/null')",
           "nil|/dev/null: not a regular file"},
          {"a closed protected file", R"(
         local f = unprotect.open(CORPUS .. 'md5_200000.qln', 'correct horse') f:close()
         return pcall(digest.file, 'sha1', f))",
           "false|bad argument #2 to '?' (file, path or archive entry expected)"},
          {"a closed Lua file",
           "local f = io.open(DIR .. 'abc') f:close() return pcall(digest.file, 'md5', f)",
           "false|attempt to use a closed file"},
          {"a number", "return pcall(digest.file, 'md5', {})",
           "false|bad argument #2 to '?' (file, path or archive entry expected)"},
      });
}

// select(2, ...) drops pcall's false and keeps the message. The function shows as '?' because
// pcall calls it directly and Lua has no name for it. In the finished case the refused update must
// leave the digest of 'x' unchanged, and the raw sha1 form is 20 bytes long.
TEST_F(DigestTest, RefusesWhatIsNoDigest) {
  testsupport::RunLuaCases(
      lua_, {
                {"unknown name", "return select(2, pcall(digest.file, 'sha-257', DIR .. 'abc'))",
                 "bad argument #1 to '?' (unknown digest algorithm 'sha-257')"},
                {"unknown in new", "return select(2, pcall(digest.new, 'nope'))",
                 "bad argument #1 to '?' (unknown digest algorithm 'nope')"},
                {"a cipher", "return select(2, pcall(digest.new, 'aes-128-cbc'))",
                 "bad argument #1 to '?' (unknown digest algorithm 'aes-128-cbc')"},
                {"no fixed length", "return select(2, pcall(digest.new, 'shake128'))",
                 "bad argument #1 to '?' (unknown digest algorithm 'shake128')"},
                {"upper case is EVP's too",
                 "return digest.new('SHA256'):hex() == digest.new('sha256'):hex()", "true"},
                {"finished", R"(
         local d = digest.new('sha1') d:update('x')
         local a = d:hex()
         local ok, err = d:update('y')
         return a == d:hex(), #d:final(), ok, err)",
                 "true|20|nil|digest finished"},
                {"update of a table",
                 "return select(2, pcall(digest.new('md5').update, digest.new('md5'), {}))",
                 "bad argument #2 to '?' (string expected, got table)"},
            });
}

// Uses an input that never returns zero bytes, so the call can end only through the stop. The
// device is opened with io.open because digest.file refuses one given as a path.
TEST_F(DigestTest, EndlessInputEndsAtTheStop) {
  pipeline::Event event;
  // Keeps a pointer to the event, which is therefore declared first and outlives the context.
  scriptmod::ScriptContext context(0, &event, std::chrono::milliseconds(0));
  testsupport::LuaSnippets lua(context.NewState(),
                               {{"digest", OpenDigest}, {"archive", OpenArchive}});
  // The fixture registered the reader for its own state only; this second state needs it too
  // before digest.file can take a Lua file.
  scriptmod::RegisterLuaFileReader(lua.get());
  lua.SetString("DIR", dir_ + "/");
  ASSERT_EQ("", lua.Run("digest = require('digest') archive = require('archive')"));
  // Raised after the modules are loaded, so the setup runs with the event still unset and only the
  // digest call meets the stop.
  event.Raise();
  EXPECT_EQ("error: error in error handling",
            lua.Run("local f = io.open('/dev/zero', 'rb') return digest.file('sha256', f)"));
  // The error text above does not name its cause, so this confirms that the stop was what ended
  // the call.
  EXPECT_TRUE(context.stop().interrupted());
}

}  // namespace
}  // namespace luapolicy
