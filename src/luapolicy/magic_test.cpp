// Tests of the magic module on real files of common types (made here, and
// one executable of the system), every kind of input, the bound on bytes
// and the memory that the script's limit counts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "luapolicy/magic_module.h"
#include "luapolicy/testsupport/archive_writer.h"
#include "scriptmod/lua_file_reader.h"
#include "scriptmod/script_context.h"
#include "testing/lua_snippets.h"
#include "testing/temp_dir.h"
#include "unprotect/unprotect_module.h"

namespace luapolicy {
namespace {

// Gives each test a fresh directory with one small sample per type, and a Lua state that can load
// both modules.
class MagicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lua files are read through a registered native reader; without this, the cases that pass an
    // io.open handle would be refused as arguments.
    scriptmod::RegisterLuaFileReader(lua_.get());
    // The slash lets snippets append a bare name, and DIR alone serves as the directory case.
    lua_.SetString("DIR", dir_ + "/");
    lua_.SetString("CORPUS", std::string(KQ_CORPUS_DIR) + "/");
    // Both modules become globals, so later snippets need no require. A snippet without results
    // gives "", and anything else stops the set-up here.
    ASSERT_EQ("", lua_.Run("magic = require('magic') unprotect = require('unprotect')"));
    Put("a.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n");
    static const char kPng[] =
        "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00"
        "\x1f\x15\xc4\x89\x00\x00\x00\rIDATx\x9c"
        "c\xf8\x0f\x00\x00\x01\x01\x00\x05\x18\xd8N"
        "\x00\x00\x00\x00IEND\xae"
        "B`\x82";
    // The bytes contain zeros, so the length is passed explicitly; the 1 taken off is the
    // literal's own terminator.
    Put("a.png", std::string(kPng, sizeof kPng - 1));
    Put("u.txt", "caf\xc3\xa9 cr\xc3\xa8me\n");
    Put("s.sh", "#!/bin/sh\necho hi\n");
    Put("empty", "");
    // Storing without compression is what the expected "compression method=store" describes.
    Put("a.zip", testsupport::MakeArchive("zip", "none", {testsupport::File("x.txt", "hi")},
                                          "zip:compression=store"));
    // gzip of "hello\n" with no time stamp (Python's gzip.compress, mtime=0).
    Put("h.gz",
        std::string(
            "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00\x20\x30"
            "\x3a\x36\x06\x00\x00\x00",
            26));
    // 3 MiB, three times kMagicBytes, so that a read without the bound would show in the file
    // position.
    Put("big.txt", std::string(3 << 20, 'a'));
  }
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }

  // Members are initialised in this order, and dir_ takes its value from temp_, so temp_ must stay
  // first.
  testsupport::TempDir temp_{"magic"};
  const std::string dir_ = temp_.path().string();
  testsupport::LuaSnippets lua_{{"magic", OpenMagic}, {"unprotect", unprotect::OpenUnprotect}};
};

// Sends each sample through every route: path, Lua file and string must agree on all three
// results, and magic.mime must give the first two.
TEST_F(MagicTest, TypesOfRealFiles) {
  struct Case {
    const char* file;
    const char* want;  // type|encoding|description
  };
  for (const Case& c : std::vector<Case>{
           {"a.pdf", "application/pdf|iso-8859-1|PDF document, version 1.4"},
           {"a.png", "image/png|binary|PNG image data, 1 x 1, 8-bit/color RGBA, non-interlaced"},
           {"u.txt", "text/plain|utf-8|Unicode text, UTF-8 text"},
           {"s.sh", "text/x-shellscript|us-ascii|POSIX shell script, ASCII text executable"},
           {"empty", "application/x-empty|binary|empty"},
           {"a.zip",
            "application/zip|binary|Zip archive data, at least v1.0 to extract, compression "
            "method=store"},
           // Named, not opened: the compressed data is not looked into.
           {"h.gz", "application/gzip|binary|gzip compressed data, max compression, from Unix"},
       }) {
    SCOPED_TRACE(c.file);
    lua_.SetString("NAME", c.file);
    EXPECT_EQ(c.want, lua_.Run("return magic.file(DIR .. NAME)"));
    // The results wait in locals so that the file can be closed before they are returned.
    EXPECT_EQ(
        c.want,
        lua_.Run("local f = io.open(DIR .. NAME, 'rb') local a, b, c = magic.file(f) f:close() "
                 "return a, b, c"));
    EXPECT_EQ(c.want,
              lua_.Run("local f = io.open(DIR .. NAME, 'rb') local s = f:read('*a') f:close() "
                       "return magic.buffer(s)"));
    // Cuts at the last bar, so "text/plain|utf-8|Unicode text, UTF-8 text" leaves
    // "text/plain|utf-8". This holds as long as no expected description contains a bar itself.
    const std::string want(c.want);
    EXPECT_EQ(want.substr(0, want.rfind('|')), lua_.Run("return magic.mime(DIR .. NAME)"));
  }
  // Bytes, not a descriptor: libmagic's ELF checks that tell a PIE
  // executable from a shared library need the file itself.
  EXPECT_EQ("application/x-sharedlib|binary|true",
            lua_.Run("local t, e, d = magic.file('/usr/bin/true') return t, e, d:find('^ELF "
                     "64%-bit') ~= nil"));
}

// Each case has a name, a snippet and its results joined by bars. Files that cannot be opened come
// back as nil and a message, while wrong arguments raise, so those snippets use pcall and select
// the message. Once "#!" has been read from s.sh, the remaining "/bin/sh" text no longer looks
// like a script. The number 12 is accepted because Lua converts it to the string "12".
TEST_F(MagicTest, InputsAndBounds) {
  testsupport::RunLuaCases(
      lua_, {
                {"a protected file's plaintext", R"(
         local f = assert(unprotect.open(CORPUS .. 'md5_200000.qln', 'correct horse'))
         local a = {magic.file(f)} f:close()
         local b = {magic.file(CORPUS .. 'md5_200000.plain')}
         return a[1] == b[1] and a[2] == b[2] and a[3] == b[3], #a)",
                 "true|3"},
                {"the first MiB only", R"(
         local f = io.open(DIR .. 'big.txt', 'rb')
         local t = magic.mime(f)
         return t, f:seek())",
                 "text/plain|1048576"},
                {"from the file's position", R"(
         local f = io.open(DIR .. 's.sh', 'rb') f:read(2)
         return (magic.file(f)))",
                 "text/plain"},
                {"a missing file", "return magic.file(DIR .. 'none')",
                 "nil|" + dir_ + "/none: No such file or directory"},
                {"a directory", "return magic.file(DIR)", "nil|" + dir_ + "/: Is a directory"},
                {"a table", "return select(2, pcall(magic.file, {}))",
                 "bad argument #1 to '?' (file, path or archive entry expected)"},
                {"buffer of a number", "return magic.buffer(12)",
                 "text/plain|us-ascii|ASCII text, with no line terminators"},
                {"buffer of nothing", "return select(2, pcall(magic.buffer))",
                 "bad argument #1 to '?' (string expected, got no value)"},
            });
}

// The handle's userdata alone is slightly more than 1 MiB, so the smaller limit must fail. With
// the 256 KiB charge it needs about 1.25 MiB, which fits in 4.
TEST(MagicMemoryTest, TheHandleIsCountedInTheScriptsLimit) {
  for (const auto& [limit_mib, want] : std::vector<std::pair<uint64_t, std::string>>{
           {1, "false|not enough memory"},
           {4, "true|text/plain|us-ascii|ASCII text, with no line terminators"}}) {
    SCOPED_TRACE(limit_mib);
    // Declared before the Lua state, so it is destroyed after it.
    scriptmod::ScriptContext context(limit_mib, nullptr, std::chrono::milliseconds(0));
    testsupport::LuaSnippets lua(context.NewState(), {{"magic", OpenMagic}});
    // The require stands outside pcall, so it must succeed even under the small limit: loading the
    // module makes no handle, only the first call does.
    EXPECT_EQ(want, lua.Run("local m = require('magic') return pcall(m.buffer, 'hello')"));
  }
}

}  // namespace
}  // namespace luapolicy
