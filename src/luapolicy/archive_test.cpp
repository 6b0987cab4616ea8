// Tests of the archive module and its lister: every format that libarchive
// writes for us, nested archives and a 42.zip-style bomb, encrypted entries,
// unsafe names, truncated archives, a tar of a million entries, the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "luamods/script_stop.h"
#include "luapolicy/archive_list.h"
#include "luapolicy/archive_module.h"
#include "luapolicy/digest_module.h"
#include "luapolicy/input.h"
#include "luapolicy/testsupport/archive_writer.h"
#include "pipeline/sync.h"
#include "scriptmod/lua_file_reader.h"
#include "scriptmod/native_reader.h"
#include "scriptmod/script_context.h"
#include "testing/lua_snippets.h"
#include "testing/temp_dir.h"

namespace luapolicy {
namespace {

using testsupport::Dir;
using testsupport::File;
using testsupport::Link;
using testsupport::MakeArchive;
using testsupport::Member;
using testsupport::Zeros;

// Bytes that do not compress.
std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    // A linear congruential step that wraps modulo 2^32. The same seed gives the same bytes, so a
    // test can build its data again or tell two members apart by seed.
    seed = seed * 1103515245u + 12345u;
    // Takes bits 23 to 30, since the low bits of such a generator repeat after short periods and
    // would compress.
    c = static_cast<char>(seed >> 23);
  }
  return s;
}

// Lua helpers: show(list) is one line per entry, "name size type flags
// depth parent", flags being e (encrypted) and u (unsafe) or -.
constexpr char kPrelude[] = R"lua(
  archive = require('archive') digest = require('digest')
  function show(list, err)
    if not list then return 'nil|' .. tostring(err) end
    local out = {}
    for _, e in ipairs(list) do
      out[#out + 1] = table.concat({e.name, tostring(e.size), e.type,
        (e.encrypted and 'e' or '') .. (e.unsafe and 'u' or '') .. ((e.encrypted or e.unsafe) and '' or '-'),
        tostring(e.depth), tostring(e.parent)}, ' ')
    end
    return table.concat(out, '\n')
  end
)lua";

// Gives each test its own temporary directory and a Lua state with the archive and digest modules.
// Order matters among the fields: dir_ is taken from temp_, so temp_ must be declared first.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scriptmod::RegisterLuaFileReader(lua_.get());
    // DIR ends in a slash, so scripts append a bare file name to it.
    lua_.SetString("DIR", dir_ + "/");
    ASSERT_EQ("", lua_.Run(kPrelude));
  }
  // Writes `bytes` to DIR/name; returns the path.
  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a script opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string Run(const std::string& code) { return lua_.Run(code); }

  testsupport::TempDir temp_{"archive"};
  const std::string dir_ = temp_.path().string();
  testsupport::LuaSnippets lua_{{"archive", OpenArchive}, {"digest", OpenDigest}};
};

// Runs the same five members through each format and filter, and checks the list, the compressed
// sizes, streaming from a path, streaming from an open file, and the two refusals of archive.open.
TEST_F(ArchiveTest, EveryFormatListsAndStreamsAnEntry) {
  // 300,000 bytes span several 64 KiB blocks, so the entry cannot be served from a single one.
  const std::string data = Noise(300000, 7);
  const std::vector<Member> members = {
      Dir("docs/"),
      File("docs/a.txt", "hello\n"),
      File("bin/data.bin", data),
      Link("link", "docs/a.txt"),
      File("empty"),
  };
  struct Case {
    const char* format;
    const char* filter;
    const char* options;
    bool dirs_last;  // 7z stores directories after the files
    bool spans;      // the archive is not compressed as a whole, nor solid
  };
  const std::vector<Case> cases = {
      {"zip", "none", nullptr, false, true},
      {"zip", "none", "zip:compression=store", false, true},
      {"7zip", "none", nullptr, true, false},
      {"pax", "none", nullptr, false, true},
      {"ustar", "gzip", nullptr, false, false},
      {"gnutar", "bzip2", nullptr, false, false},
      {"pax", "xz", nullptr, false, false},
      {"pax", "zstd", nullptr, false, false},
      {"pax", "lz4", nullptr, false, false},
      {"cpio", "none", nullptr, false, true},
  };
  lua_.SetString("DATA_SHA", "");
  ASSERT_EQ("", Run("DATA_SHA = nil"));
  lua_.SetString("DATA", data);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + "+" + c.filter +
                 (c.options ? std::string(" ") + c.options : ""));
    // The file is overwritten in each round. The format is recognised from the content, as the
    // name "a" has no extension to go by.
    const std::string path = Put("a", MakeArchive(c.format, c.filter, members, c.options));
    lua_.SetString("PATH", path);
    const std::string files =
        "docs/a.txt 6 file - 0 nil\n"
        "bin/data.bin 300000 file - 0 nil\n"
        "link 0 symlink - 0 nil\n"
        "empty 0 file - 0 nil";
    // Expected lines follow show(): name, size, type, flags, depth, parent. Entries that are not
    // regular files have size 0 here.
    const std::string dir = "docs/ 0 directory - 0 nil";
    EXPECT_EQ(c.dirs_last ? files + "\n" + dir : dir + "\n" + files,
              Run("return show(archive.list(PATH))"));
    if (!c.dirs_last) {
      // The link is the fourth member when the directory comes first; with directories last it
      // would be the third, hence the condition.
      EXPECT_EQ("docs/a.txt", Run("return archive.list(PATH)[4].target"));
    }
    // The noise does not compress: its span holds it and a header, no more.
    EXPECT_EQ(c.spans ? "true" : "nil", Run(R"(
        for _, e in ipairs(archive.list(PATH)) do
          if e.name == 'bin/data.bin' then
            if e.csize == nil then return nil end
            return e.csize >= 300000 and e.csize < 300000 + 4096
          end
        end)"));
    // A bounded read followed by "*a" must join to the original without a gap or overlap. After
    // close the reader answers with nil and a message and does not raise.
    EXPECT_EQ("true|300000|true|nil|archive entry is closed", Run(R"(
                local r = assert(archive.open(PATH, 'bin/data.bin'))
                local head = r:read(1000)
                local rest = r:read('*a')
                return head .. rest == DATA, r:size(), r:close(), r:read(1))"));
    // Here the source is an open Lua file, and digest.file takes the entry reader directly, not as
    // strings. The entry is closed before the file it reads from.
    EXPECT_EQ("true", Run(R"(
                local f = io.open(PATH, 'rb')
                local r = assert(archive.open(f, 'bin/data.bin'))
                local h = digest.file('sha256', r)
                r:close() f:close()
                return h == digest.new('sha256'):update(DATA):hex())"));
    EXPECT_EQ("nil|archive: no entry 'nope'", Run("return archive.open(PATH, 'nope')"));
    EXPECT_EQ("nil|archive: 'docs/' is not a regular file",
              Run("return archive.open(PATH, 'docs/')"));
  }
}

// Covers a compressed tar, a zip and a 7z inside a zip, reading through two readers, the depth
// limit at its lowest, and a damaged inner archive.
TEST_F(ArchiveTest, ArchivesInsideArchivesAreListedAndOpened) {
  const std::string inner = MakeArchive("pax", "gzip", {File("x.txt", "inside\n")});
  const std::string zip = MakeArchive("zip", "none", {File("x.txt", "zipped\n")});
  // A gzip stream around plain noise. It starts like something to descend into but holds no
  // archive, so it must appear as one ordinary file without children.
  const std::string gz = MakeArchive("raw", "gzip", {File("data", Noise(1000, 3))});
  Put("outer.zip", MakeArchive("zip", "none",
                               {File("inner.tar.gz", inner), File("z/inner.zip", zip),
                                File("plain.gz", gz), File("after")}));
  // Parents are positions in the list: inner.tar.gz is 1 and its x.txt 2, so z/inner.zip is 3 and
  // the second x.txt names 3 as its parent.
  EXPECT_EQ("inner.tar.gz " + std::to_string(inner.size()) +
                " file - 0 nil\n"
                "x.txt 7 file - 1 1\n"
                "z/inner.zip " +
                std::to_string(zip.size()) +
                " file - 0 nil\n"
                "x.txt 7 file - 1 3\n"
                "plain.gz " +
                std::to_string(gz.size()) +
                " file - 0 nil\n"
                "after 0 file - 0 nil",
            Run("return show(archive.list(DIR .. 'outer.zip'))"));
  // The outer reader is passed on without being kept in a variable, so only the inner reader's
  // environment holds it. The two entries named x.txt come from different inner archives and must
  // not be confused.
  EXPECT_EQ("inside\n|zipped\n", Run(R"(
      local a = archive.open(archive.open(DIR .. 'outer.zip', 'inner.tar.gz'), 'x.txt')
      local b = archive.open(archive.open(DIR .. 'outer.zip', 'z/inner.zip'), 'x.txt')
      return a:read('*a'), b:read('*a'))"));
  // Depth 0 allows the input itself and nothing in it, so the first inner archive ends the
  // listing.
  EXPECT_EQ("nil|archive limit: depth (0)",
            Run("return archive.list(DIR .. 'outer.zip', {depth = 0})"));
  // A 7z can be read only by seeking, which an entry inside a zip does not offer as a stream, so
  // this exercises holding it whole.
  Put("with7z.zip",
      MakeArchive("zip", "none",
                  {File("in.7z", MakeArchive("7zip", "none", {File("s.txt", "seven\n")}))}));
  // The size of in.7z depends on the writer, so the first number is replaced by a star. The outer
  // parentheses drop gsub's second result, the count.
  EXPECT_EQ("in.7z * file - 0 nil\ns.txt 6 file - 1 1",
            Run("return (show(archive.list(DIR .. 'with7z.zip')):gsub(' %d+ ', ' * ', 1))"));
  // A damaged archive inside fails the whole listing, naming where.
  std::string cut = zip.substr(0, zip.size() / 2);
  Put("damaged.tar", MakeArchive("pax", "none", {File("in.zip", cut)}));
  // Eight characters are exactly "in.zip: ", the name of the failing entry. The rest of the
  // message is libarchive's and is not compared.
  EXPECT_EQ("nil|in.zip: ",
            Run("local l, e = archive.list(DIR .. 'damaged.tar') return l, e:sub(1, 8)"));
}

// 42.zip's shape: each level is a zip of 16 copies of the level below, the
// last a zip of 16 files of zeros.
// Other modules (icap's block reader) read an entry through the native-reader
// seam; the entry's own source is read the same way.
TEST_F(ArchiveTest, AnEntryIsReadThroughTheNativeReaderSeam) {
  // 200,000 bytes are more than one 64 KiB block, which the closed-file case at the end needs as
  // well.
  const std::string data = Noise(200000, 9);
  Put("n.tar", MakeArchive("pax", "none", {File("n.bin", data)}));
  lua_State* L = lua_.get();
  // The file and the entry are globals, so they stay reachable between this snippet and the C++
  // code that reads the entry.
  ASSERT_EQ("", Run("f = io.open(DIR .. 'n.tar', 'rb') entry = assert(archive.open(f, 'n.bin'))"));
  lua_getglobal(L, "entry");
  const scriptmod::NativeReader* reader = scriptmod::FindOpenNativeReader(L, -1);
  ASSERT_NE(nullptr, reader);
  std::string got;
  // 777 does not divide 200,000: 257 full reads leave 311 bytes, so a short last read is covered
  // too.
  char block[777];
  for (;;) {
    // The entry is addressed as -1 in each round, so a read that left anything on the stack would
    // make the next one look at the wrong value.
    const int top = lua_gettop(L);
    scriptmod::NativeRead r = scriptmod::ReadNative(L, -1, reader, block, sizeof block);
    ASSERT_EQ(top, lua_gettop(L));
    ASSERT_EQ(scriptmod::NativeRead::Outcome::kOk, r.outcome) << r.message;
    if (r.count == 0) break;
    got.append(block, r.count);
  }
  EXPECT_TRUE(got == data);
  ASSERT_EQ("", Run("entry:close()"));
  // The lookup finds open readers only; a closed entry gives null although its metatable is still
  // registered.
  EXPECT_EQ(nullptr, scriptmod::FindOpenNativeReader(L, -1));
  lua_pop(L, 1);
  // The archive's own file closed under an open entry: the entry's read
  // raises as the file's would.
  EXPECT_EQ("error: test:6: attempt to use a closed file", Run(R"(
      local f = io.open(DIR .. 'n.tar', 'rb')
      local e = assert(archive.open(f, 'n.bin'))
      e:read(10)
      f:close()
      return e:read(300000))"));
}

// Bounds are tried one at a time by raising the others out of the way, first on the nested zip and
// then on a single entry of zeros, both listed and streamed.
TEST_F(ArchiveTest, NestedZipBombEndsAtALimit) {
  // One leaf zip declares 16 files of 8 MiB, 128 MiB in all.
  std::vector<Member> leaves;
  for (int i = 0; i < 16; ++i)
    leaves.push_back(Zeros("page" + std::to_string(i) + ".txt", 8 << 20));
  std::string level = MakeArchive("zip", "none", leaves);
  // Each round wraps 16 copies of the level before, so the names count outwards: l3_* is in the
  // outermost zip and l0_* holds the pages. In full that is 16^5 files, about a million, of 8 MiB
  // each, or 8 TiB.
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<Member> copies;
    for (int i = 0; i < 16; ++i)
      copies.push_back(File("l" + std::to_string(depth) + "_" + std::to_string(i) + ".zip", level));
    level = MakeArchive("zip", "none", copies);
  }
  // Checks the premise: the file on disk is under 2 MiB, so what it unfolds to is far beyond the
  // default ratio.
  ASSERT_LT(level.size(), 2u << 20);
  Put("42.zip", level);
  // The l0 zips are archives at depth 4, one past the default of 3. With depth 10 the ratio trips
  // first, and with the ratio out of the way the limit on bytes or entries does. Streaming one
  // page opens five readers through each other and must deliver exactly 8 << 20 = 8388608 bytes.
  testsupport::RunLuaCases(
      lua_,
      {
          {"default limits", "return archive.list(DIR .. '42.zip')",
           "nil|archive limit: depth (3)"},
          {"deep enough", "return archive.list(DIR .. '42.zip', {depth = 10})",
           "nil|archive limit: ratio (1000)"},
          {"any ratio",
           "return archive.list(DIR .. '42.zip', {depth = 10, ratio = 1e15, bytes = 64 * 2^20})",
           "nil|archive limit: bytes (67108864)"},
          {"few entries",
           "return archive.list(DIR .. '42.zip', {depth = 10, ratio = 1e15, entries = 20})",
           "nil|archive limit: entries (20)"},
          {"streaming a leaf", R"(
         local function down(r, name) return assert(archive.open(r, name)) end
         local r = down(down(down(down(down(DIR .. '42.zip', 'l3_0.zip'), 'l2_0.zip'), 'l1_0.zip'), 'l0_0.zip'), 'page0.txt')
         local n = 0
         while true do
           local s, err = r:read(1048576)
           if not s then return n, err end
           n = n + #s
         end)",
           "8388608|nil"},
      });
  // One entry of zeros (deflate's best is about 1030:1, xz's far more),
  // listed and streamed.
  Put("zeros.zip", MakeArchive("zip", "none", {Zeros("zeros", 64 << 20)}));
  Put("zeros.tar.xz", MakeArchive("pax", "xz", {Zeros("zeros", 64 << 20)}));
  // The ratio is enforced while an entry is streamed too: the read loop gets some data, then nil
  // and the message. The limit on bytes already refuses the open, as the zip records a size of 64
  // MiB against 1 MiB. With the ratio raised, the digest covers all 67108864 bytes.
  testsupport::RunLuaCases(
      lua_, {
                {"listed", "return archive.list(DIR .. 'zeros.tar.xz')",
                 "nil|archive limit: ratio (1000)"},
                {"zip listed", "return archive.list(DIR .. 'zeros.zip', {ratio = 500})",
                 "nil|archive limit: ratio (500)"},
                {"streamed", R"(
         local r = assert(archive.open(DIR .. 'zeros.tar.xz', 'zeros'))
         local n = 0
         while true do
           local s, err = r:read(65536)
           if not s then return n < 64 * 2^20, err end
           n = n + #s
         end)",
                 "true|archive limit: ratio (1000)"},
                {"bytes", "return archive.open(DIR .. 'zeros.zip', 'zeros', {bytes = 2^20})",
                 "nil|archive limit: bytes (1048576)"},
                {"unbounded", R"(
         local r = assert(archive.open(DIR .. 'zeros.zip', 'zeros', {ratio = 1e9}))
         return digest.file('md5', r))",
                 "7f614da9329cd3aebf59b91aadc30bf0|67108864"},
            });
}

TEST_F(ArchiveTest, EncryptedEntriesAreFlaggedAndNeverRead) {
  // A complete zip, so that a lister able to read it would descend and add a line for x.
  const std::string inner = MakeArchive("zip", "none", {File("x", Noise(2000, 5))});
  Put("secret.zip",
      MakeArchive("zip", "none", {File("open.txt", "plain"), File("inner.zip", inner)},
                  "zip:encryption=zipcrypt", "pw"));
  // Sizes are still known from the headers. The encrypted inner.zip has no child in the list,
  // which shows that its content was not looked at.
  EXPECT_EQ("open.txt 5 file e 0 nil\ninner.zip " + std::to_string(inner.size()) + " file e 0 nil",
            Run("return show(archive.list(DIR .. 'secret.zip'))"));
  EXPECT_EQ("nil|archive: 'open.txt' is encrypted",
            Run("return archive.open(DIR .. 'secret.zip', 'open.txt')"));
}

// A zip's compressed sizes come from its directory, matched to the entries
// by order and name (a name may repeat).
TEST_F(ArchiveTest, ZipCompressedSizesFromTheDirectory) {
  // Two members are called "a" and differ in size, so a lookup by name alone would give one of
  // them the other's compressed size.
  Put("dup.zip", MakeArchive("zip", "none",
                             {File("a", Noise(100, 1)), File("b", std::string(5000, 'x')),
                              File("a", Noise(300, 2))}));
  // Noise does not shrink, so deflate stores it in one block with 5 bytes of header: 100 becomes
  // 105 and 300 becomes 305. The exact size of the run of x depends on the compressor, so it is
  // only checked to be below 200.
  EXPECT_EQ("a 100 105|b 5000 small|a 300 305", Run(R"(
      local out = {}
      for _, e in ipairs(assert(archive.list(DIR .. 'dup.zip'))) do
        local c = e.csize
        if e.size == 5000 then c = c < 200 and 'small' or c end
        out[#out + 1] = e.name .. ' ' .. e.size .. ' ' .. tostring(c)
      end
      return table.concat(out, '|'))"));
}

// An input that cannot seek (a pipe here; a protected file's plaintext) is
// held whole when it is a small zip or 7z: a 7z is listed at all, a zip with
// its directory's sizes; a large zip streams.
TEST_F(ArchiveTest, AnInputThatCannotSeek) {
  Put("s.7z",
      MakeArchive("7zip", "none", {File("x.txt", "seven\n"), File("y.bin", Noise(3000, 3))}));
  Put("s.zip", MakeArchive("zip", "none", {File("a", Noise(100, 1))}));
  // 17 MiB is just above kWholeNested (16 MiB), so this zip is not held whole and has to be
  // streamed.
  Put("big.zip", MakeArchive("zip", "none", {File("n", Noise(17 << 20, 4)), File("m", "tail")}));
  Put("s.tar", MakeArchive("pax", "gzip", {File("t", "tar\n")}));
  // popen gives a pipe, on which a seek fails. The small zip reports 105, which comes from its
  // directory; the large one has no csize, but its size is learned by reading, 17 << 20 =
  // 17825792. The last case shows that bytes read while trying to hold an input count against the
  // read limit.
  testsupport::RunLuaCases(
      lua_,
      {
          {"7z", "local f = io.popen('cat ' .. DIR .. 's.7z') return show(archive.list(f))",
           "x.txt 6 file - 0 nil\ny.bin 3000 file - 0 nil"},
          {"small zip",
           "local f = io.popen('cat ' .. DIR .. 's.zip') return archive.list(f)[1].csize", "105"},
          {"large zip", R"(
         local f = io.popen('cat ' .. DIR .. 'big.zip')
         local l = assert(archive.list(f))
         return l[1].name, l[1].size, l[1].csize, l[2].name)",
           "n|17825792|nil|m"},
          {"tar", "local f = io.popen('cat ' .. DIR .. 's.tar') return show(archive.list(f))",
           "t 4 file - 0 nil"},
          {"a read limit below the hold",
           "local f = io.popen('cat ' .. DIR .. 'big.zip') return archive.list(f, {read = 4096})",
           "nil|archive limit: read (4096)"},
      });
}

TEST_F(ArchiveTest, UnsafeNamesAreFlagged) {
  // "ok/..hidden" has a component that merely begins with two dots and must not be flagged. The
  // bell character stands for control characters in names.
  Put("slip.tar", MakeArchive("pax", "none",
                              {File("../../etc/cron.d/x", "a"), File("/etc/passwd", "b"),
                               File("ok/..hidden", "c"), File("bell\x07", "d")}));
  // Flagged entries are listed like the others, with their names unchanged.
  EXPECT_EQ(
      "../../etc/cron.d/x 1 file u 0 nil\n/etc/passwd 1 file u 0 nil\nok/..hidden 1 file - 0 nil\n"
      "bell\x07 1 file u 0 nil",
      Run("return show(archive.list(DIR .. 'slip.tar'))"));
  // Calls UnsafeName directly for names that would be awkward to write into an archive, such as
  // the empty one.
  struct Case {
    const char* name;
    bool unsafe;
  };
  // The pairs mark the borders of the rule: ".." against "..." and "a..b", a drive letter against
  // the digit in "1:x", and byte 0x7f against the UTF-8 bytes above it. Backslash counts as a
  // separator on each platform. "tab\there" contains a tab, then "here".
  for (const Case& c : std::vector<Case>{{"a/b", false},
                                         {"", false},
                                         {"..", true},
                                         {"a/../b", true},
                                         {"a/..", true},
                                         {"a\\..\\b", true},
                                         {"\\share\\x", true},
                                         {"C:\\x", true},
                                         {"c:x", true},
                                         {"a..b", false},
                                         {"...", false},
                                         {"tab\there", true},
                                         {"del\x7f", true},
                                         {"caf\xc3\xa9", false},
                                         {"1:x", false}}) {
    EXPECT_EQ(c.unsafe, UnsafeName(c.name)) << c.name;
  }
}

TEST_F(ArchiveTest, TruncatedOrForeignInputGivesNoList) {
  // Both members are noise of equal size, so a cut at three quarters falls inside b.bin and leaves
  // a.bin whole.
  const std::vector<Member> members = {File("a.bin", Noise(200000, 1)),
                                       File("b.bin", Noise(200000, 2))};
  struct Case {
    const char* format;
    const char* filter;
  };
  for (const Case& c : std::vector<Case>{
           {"zip", "none"}, {"pax", "none"}, {"pax", "gzip"}, {"pax", "xz"}, {"7zip", "none"}}) {
    SCOPED_TRACE(std::string(c.format) + "+" + c.filter);
    const std::string whole = MakeArchive(c.format, c.filter, members);
    // For zip and 7z the cut also removes the directory at the end of the file.
    Put("cut", whole.substr(0, whole.size() * 3 / 4));
    // The first entry could still be read, but a partial list must not come back as if it were
    // complete. Messages differ by format, so only a non-empty string is required.
    EXPECT_EQ(
        "nil|true",
        Run("local l, e = archive.list(DIR .. 'cut') return l, type(e) == 'string' and #e > 0"));
  }
  Put("text", "just some text, not an archive\n");
  // This is libarchive's own text, handed through unchanged; a missing file gives the path and the
  // system's error text instead.
  EXPECT_EQ("nil|Unrecognized archive format", Run("return archive.list(DIR .. 'text')"));
  EXPECT_EQ("nil|" + dir_ + "/none: No such file or directory",
            Run("return archive.list(DIR .. 'none')"));
}

TEST_F(ArchiveTest, LimitsArgument) {
  // Two entries of one byte each: small enough that every limit can be set just at or just below
  // what the listing needs.
  Put("a.zip", MakeArchive("zip", "none", {File("a", "1"), File("b", "2")}));
  // The function is called through pcall, so Lua knows no name for it and prints '?'. A numeric
  // string such as '2' is refused, not converted. The limit on entries is inclusive: 2 passes for
  // two entries and 1 does not. The total of 2 bytes passes bytes = 1, and read = 0 stops before
  // the first block.
  testsupport::RunLuaCases(
      lua_,
      {
          {"defaults",
           "local d = archive.limits return d.entries, d.bytes, d.ratio, d.depth, d.read, "
           "d.seconds",
           "10000|4294967296|1000|3|17179869184|60"},
          {"unknown key", "return select(2, pcall(archive.list, DIR .. 'a.zip', {entry = 1}))",
           "bad argument #2 to '?' (unknown limit 'entry')"},
          {"negative", "return select(2, pcall(archive.list, DIR .. 'a.zip', {bytes = -1}))",
           "bad argument #2 to '?' (limit 'bytes' must be a number, 0 or more)"},
          {"a string", "return select(2, pcall(archive.list, DIR .. 'a.zip', {depth = '2'}))",
           "bad argument #2 to '?' (limit 'depth' must be a number, 0 or more)"},
          {"entries exactly", "return #archive.list(DIR .. 'a.zip', {entries = 2})", "2"},
          {"one entry fewer", "return archive.list(DIR .. 'a.zip', {entries = 1})",
           "nil|archive limit: entries (1)"},
          {"bytes", "return archive.list(DIR .. 'a.zip', {bytes = 1})",
           "nil|archive limit: bytes (1)"},
          {"read", "return archive.list(DIR .. 'a.zip', {read = 0})",
           "nil|archive limit: read (0)"},
      });
}

// Counts what the lister hands over.
class CountingSink : public EntrySink {
 public:
  void Entry(int64_t index, const ArchiveEntry& e) override {
    ++count;
    // Together with the count this checks the numbering: a million calls whose highest index is
    // 999999.
    max_index = std::max(max_index, index);
    if (e.size != 0) ++sized;
  }
  int64_t count = 0;
  int64_t max_index = -1;
  int64_t sized = 0;
};

TEST_F(ArchiveTest, AMillionEntries) {
  // Each member is an empty file named by its position, so the names are distinct and the total
  // size of the entries is 0.
  std::vector<Member> members(1000000, File(""));
  for (size_t i = 0; i < members.size(); ++i) members[i].name = std::to_string(i);
  const std::string tar = MakeArchive("ustar", "gzip", members, "gzip:compression-level=1");
  ASSERT_FALSE(tar.empty());
  {
    // Reads the archive from memory, without a Lua state. The input does not copy itself into the
    // file system, and `tar` must stay alive while it is read.
    MemoryInput input(reinterpret_cast<const uint8_t*>(tar.data()), tar.size());
    CountingSink sink;
    ArchiveLimits limits;
    // Set to exactly the number of entries, which must still pass. The ratio stays at its default:
    // it compares entry sizes, which sum to 0 here, and not the 512-byte headers.
    limits.entries = 1000000;
    const ListResult r = ListArchive(&input, limits, &sink, {});
    EXPECT_EQ(ListOutcome::kOk, r.outcome) << r.message;
    EXPECT_EQ(1000000, sink.count);
    EXPECT_EQ(999999, sink.max_index);
    EXPECT_EQ(0, sink.sized);
  }
  Put("million.tar.gz", tar);
  // Under the default limits the same archive ends at 10,000 entries, and the script gets no list
  // at all.
  EXPECT_EQ("nil|archive limit: entries (10000)",
            Run("return archive.list(DIR .. 'million.tar.gz')"));
}

// Lists the same archive twice in one state, before and after the stop event is raised, so nothing
// but the event can account for the different outcome.
TEST_F(ArchiveTest, ListingEndsAtTheStop) {
  // 5000 is below the default limit of 10,000 entries. The headers alone take 2.5 MB, about 39
  // blocks, so the check made every 16 blocks comes up during a listing as well.
  std::vector<Member> members(5000, File(""));
  for (size_t i = 0; i < members.size(); ++i) members[i].name = std::to_string(i);
  Put("many.tar", MakeArchive("ustar", "none", members));
  pipeline::Event event;
  scriptmod::ScriptContext context(0, &event, std::chrono::milliseconds(0));
  testsupport::LuaSnippets lua(context.NewState(),
                               {{"digest", OpenDigest}, {"archive", OpenArchive}});
  scriptmod::RegisterLuaFileReader(lua.get());
  lua.SetString("DIR", dir_ + "/");
  ASSERT_EQ("", lua.Run("digest = require('digest') archive = require('archive')"));
  EXPECT_EQ("5000", lua.Run("return #archive.list(DIR .. 'many.tar')"));
  event.Raise();
  // The stop is raised as a Lua error and not returned as nil and a message, so the script cannot
  // carry on with it. The text is Lua's own for an error that strikes again while the first is
  // being handled.
  EXPECT_EQ("error: error in error handling", lua.Run("return archive.list(DIR .. 'many.tar')"));
  EXPECT_TRUE(context.stop().interrupted());
}

}  // namespace
}  // namespace luapolicy

namespace luapolicy {
namespace {

// What the readers keep outside Lua is charged to the state's limit while
// they hold it, and given back.
TEST(ArchiveMemoryTest, ReadersAreChargedToTheLimitAndGiveItBack) {
  // Uses its own context and state, as it measures the memory that the state is charged with.
  testsupport::TempDir temp("archive-memory");
  const std::string path = temp.path().string() + "/a.zip";
  std::ofstream(path, std::ios::binary) << MakeArchive("zip", "none", {File("a", Noise(1000, 1))});
  scriptmod::ScriptContext context(4, nullptr, std::chrono::milliseconds(0));
  testsupport::LuaSnippets lua(context.NewState(), {{"archive", OpenArchive}});
  lua.SetString("PATH", path);
  // Two full collections, so that garbage from loading the module is gone and the baseline is
  // steady.
  ASSERT_EQ("", lua.Run("archive = require('archive') collectgarbage() collectgarbage()"));
  const size_t before = context.memory().used();
  ASSERT_EQ("", lua.Run("r = assert(archive.open(PATH, 'a'))"));
  // One open reader is charged 512 KiB, although libarchive's buffers lie outside the Lua heap.
  EXPECT_GE(context.memory().used(), before + 512 * 1024);
  // The listing adds 4 readers at the default depth of 3, 2 MiB, on top of the open reader's
  // charge, and still fits.
  ASSERT_EQ("1|1000", lua.Run("local l = assert(archive.list(PATH)) return #l, l[1].size"));
  ASSERT_EQ("", lua.Run("r:close() r = nil collectgarbage() collectgarbage()"));
  // A margin of 64 KiB allows for small leftovers in the state while being far less than one
  // reader's charge, so a charge not given back would show.
  EXPECT_LT(context.memory().used(), before + 64 * 1024);
  // A listing charges a reader for each depth that it may open.
  EXPECT_EQ("false|not enough memory", lua.Run("return pcall(archive.list, PATH, {depth = 20})"));
  // Depth 2 needs 3 readers, 1.5 MiB, and passes where the 9 readers counted for depth 20, 4.5
  // MiB, were refused.
  EXPECT_EQ("1", lua.Run("return #archive.list(PATH, {depth = 2})"));
  // Neither the refused listing nor the finished one may leave its charge behind.
  EXPECT_LT(context.memory().used(), before + 64 * 1024 + 4096);
}

}  // namespace
}  // namespace luapolicy
