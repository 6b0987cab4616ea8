/*
 * Holds the two ways of building the file record's table to the same result. BothWays runs both in
 * one Lua state and brings back their dumps and key orders as plain C++ strings, which the tests
 * then compare with each other and with literal expected text. The literal text matters because an
 * error shared by both paths would pass a comparison of the two alone.
 */
#include "luaconv/file_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "luaconv/convert.h"
#include "testing/lua_dump.h"
#include "testing/lua_snippets.h"

namespace luaconv {
namespace {

using testsupport::Dump;
using testsupport::KeyOrder;

// Fills each field with something other than zero, false or the empty string, so a field skipped
// by either path shows up.
api::FileTransferStatistic Full() {
  api::FileTransferStatistic f;
  f.BytesContiguous = 1;
  f.ByteLost = 2;
  f.BytesWritten = 3;
  f.BytesProcessed = 4;
  // It is 2^53+1, which rounds to 9007199254740992; both paths must lose the same last unit.
  f.Elapsed = 9007199254740993;  // not exact as a double
  f.ErrorCode = -6;
  f.FileId = "209ca322-e277-4314-b93c-340c6e80a229";
  f.LocalId = 7;
  f.NewFile = true;
  f.Path = "/data/in/a b.txt";
  f.SessionUuid = "e4585523-4431-4d9e-9bd2-108217439c34";
  f.Size = 1 << 20;
  f.StartOffset = 8;
  f.Status = "to_be_validated";
  // The explicit length 8 counts "nul", the NUL and "byte"; without it the string would end after
  // three characters.
  f.ErrorDescription = std::string("nul\0byte", 8);
  f.ServerId = 3;
  f.ServerName = "east";
  return f;
}

struct Tables {
  std::string generic, direct;
  std::vector<std::string> generic_order, direct_order;
};

// Builds the env table both ways in one state.
Tables BothWays(const api::FileTransferStatistic& f) {
  testsupport::LuaSnippets lua;
  struct Ctx {
    const api::FileTransferStatistic* f;
    Tables t;
  } ctx{&f, {}};
  auto run = [](lua_State* L) -> int {
    auto* c = static_cast<Ctx*>(lua_touserdata(L, 1));
    // The record is wrapped in a reference, so this also passes through the step in RecordTable
    // that follows one.
    util::Status s = ToLValue(L, MakeRef(FileRecordValue(*c->f)));
    EXPECT_TRUE(s.ok()) << s.message();
    c->t.generic = Dump(L, -1);
    c->t.generic_order = KeyOrder(L, -1);
    // The generic table stays on the stack below; index -1 now means the direct one.
    PushFileTransferStatistic(L, *c->f);
    c->t.direct = Dump(L, -1);
    c->t.direct_order = KeyOrder(L, -1);
    return 0;
  };
  EXPECT_EQ(0, lua_cpcall(lua.get(), run, &ctx));
  return ctx.t;
}

TEST(FileRecordTest, DirectPathMakesTheSameTableAsTheGenericPath) {
  // The second record is value-initialized and covers the zeros and empty strings that a converter
  // might mistake for nil.
  for (const api::FileTransferStatistic& f : {Full(), api::FileTransferStatistic{}}) {
    Tables t = BothWays(f);
    EXPECT_EQ(t.generic, t.direct);
    // Same keys inserted in the same order into tables of the same size: the
    // traversal order is the same too.
    EXPECT_EQ(t.generic_order, t.direct_order);
    // Guards the comparison above: two orders that both lacked a key would still be equal.
    EXPECT_EQ(17u, t.direct_order.size());
  }
}

TEST(FileRecordTest, EnvTableHoldsEveryFieldWithItsLuaType) {
  EXPECT_EQ(
      "{#0,\"ByteLost\"=2,\"BytesContiguous\"=1,\"BytesProcessed\"=4,\"BytesWritten\"=3,"
      "\"Elapsed\"=9007199254740992,\"ErrorCode\"=-6,\"ErrorDescription\"=\"nul\\x00byte\","
      "\"FileId\"=\"209ca322-e277-4314-b93c-340c6e80a229\",\"LocalId\"=7,\"NewFile\"=true,"
      "\"Path\"=\"/data/in/a b.txt\",\"ServerId\"=3,\"ServerName\"=\"east\","
      "\"SessionUuid\"=\"e4585523-4431-4d9e-9bd2-108217439c34\",\"Size\"=1048576,"
      "\"StartOffset\"=8,\"Status\"=\"to_be_validated\"}",
      BothWays(Full()).direct);
  // Empty strings, zeros and false are values too: all seventeen keys present.
  EXPECT_EQ(
      "{#0,\"ByteLost\"=0,\"BytesContiguous\"=0,\"BytesProcessed\"=0,\"BytesWritten\"=0,"
      "\"Elapsed\"=0,\"ErrorCode\"=0,\"ErrorDescription\"=\"\",\"FileId\"=\"\",\"LocalId\"=0,"
      "\"NewFile\"=false,\"Path\"=\"\",\"ServerId\"=0,\"ServerName\"=\"\",\"SessionUuid\"=\"\","
      "\"Size\"=0,\"StartOffset\"=0,\"Status\"=\"\"}",
      BothWays(api::FileTransferStatistic{}).direct);
}

TEST(FileRecordTest, GenericRecordListsFieldsInDeclarationOrder) {
  Any v = FileRecordValue(Full());
  // Refers into `v`, which must therefore outlive the loop below.
  const Record& r = v.get<Record>();
  std::vector<std::string> names;
  for (const Field& f : r.fields) names.push_back(f.name);
  // Checks the order in the Record itself, before any Lua table is involved, since a table's
  // traversal need not follow insertion order.
  EXPECT_EQ((std::vector<std::string>{"BytesContiguous", "ByteLost", "BytesWritten",
                                      "BytesProcessed", "Elapsed", "ErrorCode", "FileId", "LocalId",
                                      "NewFile", "Path", "SessionUuid", "Size", "StartOffset",
                                      "Status", "ErrorDescription", "ServerId", "ServerName"}),
            names);
}

}  // namespace
}  // namespace luaconv
