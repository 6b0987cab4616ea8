// Tests of the sqlite3 script module on real database files in a temporary
// directory.
#include "luamods/sqlite3_module.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "luamods/testsupport/db_fixtures.h"
#include "scriptmod/script_context.h"
#include "testing/lua_snippets.h"
#include "testing/temp_dir.h"

namespace luamods {
namespace {

// Drives the sqlite3 module through Lua snippets and compares the text of their results, using
// database files in a temporary directory and, for a few cases, in-memory databases. The fixture
// loads the module and leaves an open client in the Lua global `db`, and the tests then run tables
// of snippets against that one state. Cases in a table therefore build on each other: rows, schema
// and closed clients carry over to the next case, so their order matters. The memory test at the
// end stands apart from the fixture and makes a fresh context with its own limit for each case.
class Sqlite3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    lua_.Preload({{"sqlite3", OpenSqlite3}});
    // DIR has to be set before the setup snippet below, whose `opened` joins it to the file name
    // as soon as it is called.
    lua_.SetString("DIR", dir_.path().string());
    ASSERT_EQ("", Run(testsupport::kShowLua));
    // These names are globals on purpose: each Run is a separate chunk, and locals would be gone
    // by the next one. The assert turns a failed open into an error text, which then differs from
    // the expected "".
    ASSERT_EQ("", Run(R"(
      sqlite3 = require('sqlite3')
      function opened(name)
        local db = sqlite3.new()
        assert(db:open(DIR .. '/' .. (name or 'test.db')))
        return db
      end
      db = opened()
    )"));
  }
  std::string Run(const std::string& code) { return lua_.Run(code); }
  void RunTable(const std::vector<testsupport::LuaCase>& cases) {
    testsupport::RunLuaCases(lua_, cases);
  }

  // Declared before `lua_` so that it is destroyed after it: the state closes first, and its
  // finalisers close the databases while the directory is still there.
  testsupport::TempDir dir_{"sqlite3"};
  testsupport::LuaSnippets lua_;
};

TEST_F(Sqlite3Test, ValuesComeBackWithTheirTypes) {
  // CREATE TABLE has no result columns, so the query gives a counts table, with 0 because the
  // connection's total of changes did not move.
  ASSERT_EQ("0", Run(R"(
    return db:query('CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n)').affected_rows)"));
  // The first case stores rowid 1, which is why the RETURNING case ends with rowid 2. Lua strings
  // are bound as text and a BLOB column does not convert them, so typeof(b) is "text"; it reads
  // the table's column, not the alias `b` of the literal beside it. 9007199254740992 is exact as a
  // double and only its printed form is rounded, to 14 significant digits.
  RunTable({
      {"stored through placeholders",
       R"(local r = db:query('INSERT INTO t VALUES (?, ?, ?, ?, ?)', 42, 2.5, 'héllo', 'a\0b', nil)
          return r.affected_rows, r.insert_id)",
       "1|1"},
      {"read back", "return dump(db:query('SELECT * FROM t'))",
       R"([b="a\0b",i=42,r=2.5,s="héllo"])"},
      {"blob literal and storage classes",
       "return dump(db:query(\"SELECT X'00FF' AS b, typeof(b) AS tb, typeof(i) AS ti, "
       "typeof(r) AS tr FROM t\"))",
       "[b=\"\\0\xFF\",tb=\"text\",ti=\"integer\",tr=\"real\"]"},
      {"NULL leaves the key absent",
       "local row = db:query('SELECT NULL AS a, 1 AS b')[1]; return row.a, next(row, 'b')",
       "nil|nil"},
      {"no rows: an empty table",
       "local r = db:query('SELECT * FROM t WHERE i < 0'); return #r, next(r)", "0|nil"},
      {"several rows in order",
       "return dump(db:query('SELECT 1 AS x UNION ALL SELECT 2 UNION ALL SELECT 3'))",
       "[x=1;x=2;x=3]"},
      {"a whole real stays a number", "return dump(db:query('SELECT 3.0 AS v, -0.5 AS w'))",
       "[v=3,w=-0.5]"},
      {"large integers", "return dump(db:query('SELECT 9007199254740992 AS v, -42 AS w'))",
       "[v=9.007199254741e+15,w=-42]"},
      {"RETURNING gives rows",
       "return dump(db:query('INSERT INTO t (i) VALUES (7) RETURNING i, rowid'))", "[i=7,rowid=2]"},
  });
}

TEST_F(Sqlite3Test, PlaceholdersBindEveryKindOfArgument) {
  ASSERT_EQ("", Run("db:query('CREATE TABLE files (id INTEGER PRIMARY KEY, name TEXT, v)')"));
  // A number binds as an integer when it is whole and below 2^63, so 2^62 is an integer and 2^64 a
  // real. In the mixed case `:x` takes the number after the highest one used, 3, and so receives
  // 'c'. The table argument is number 3 because the client and the SQL come first, and it raises
  // an error before the statement is prepared.
  RunTable({
      {"quotes and SQL in a file name stay data",
       R"(local name = [[it's a "file"; DROP TABLE files; --]]
          db:query('INSERT INTO files (name) VALUES (?)', name)
          local rows = db:query('SELECT name FROM files WHERE name = ?', name)
          return #rows, rows[1].name == name)",
       "1|true"},
      {"booleans as 1 and 0",
       "return dump(db:query('SELECT ? AS t, ? AS f, typeof(?) AS k', true, false, true))",
       "[f=0,k=\"integer\",t=1]"},
      {"whole numbers as integers, others as reals",
       "return dump(db:query('SELECT typeof(?) AS a, typeof(?) AS b, typeof(?) AS c, ? AS d', "
       "3, 1.5, 2^62, 2^53))",
       "[a=\"integer\",b=\"real\",c=\"integer\",d=9.007199254741e+15]"},
      {"beyond 64 bits a real", "return dump(db:query('SELECT typeof(?) AS a', 2^64))",
       "[a=\"real\"]"},
      {"nil as NULL", "return dump(db:query('SELECT ? AS a, ? IS NULL AS b', nil, nil))", "[b=1]"},
      {"numbered and named parameters by position",
       "return dump(db:query('SELECT ?2 AS two, ?1 AS one, :x AS x', 'a', 'b', 'c'))",
       "[one=\"a\",two=\"b\",x=\"c\"]"},
      {"a table is an argument error", "return pcall(db.query, db, 'SELECT ?', {})",
       "false|bad argument #3 to '?' (string, number, boolean or nil expected, got table)"},
  });
}

TEST_F(Sqlite3Test, FailuresAreMessages) {
  ASSERT_EQ("", Run("db:query('CREATE TABLE u (id INTEGER PRIMARY KEY, v TEXT UNIQUE)')"));
  // The count comes from the Lua stack, so `1, nil` is two arguments even though the last is nil.
  // The constraint case inserts 'x' twice; the refused second insert leaves one row, which the
  // case after it counts. Wrong types for the client or the SQL raise errors instead of returning
  // nil and a message, hence the pcall.
  RunTable({
      {"too few arguments", "return db:query('SELECT ?, ?', 1)",
       "nil|1 arguments given, the statement has 2 parameters"},
      {"too many arguments", "return db:query('SELECT 1', 1, nil)",
       "nil|2 arguments given, the statement has 0 parameters"},
      {"a trailing nil counts", "return db:query('SELECT ?', 1, nil)",
       "nil|2 arguments given, the statement has 1 parameters"},
      {"syntax", "return db:query('SELEC 1')", "nil|near \"SELEC\": syntax error"},
      {"unknown table", "return db:query('SELECT * FROM nope')", "nil|no such table: nope"},
      {"constraint",
       "db:query(\"INSERT INTO u (v) VALUES ('x')\"); return db:query(\"INSERT INTO u (v) VALUES "
       "('x')\")",
       "nil|UNIQUE constraint failed: u.v"},
      {"the client still works", "return #db:query('SELECT * FROM u')", "1"},
      {"sql must be a string", "return pcall(db.query, db)",
       "false|bad argument #2 to '?' (string expected, got no value)"},
      {"not a client", "return pcall(db.query, 5, 'SELECT 1')",
       "false|bad argument #1 to '?' (sqlite3.client expected, got number)"},
  });
}

TEST_F(Sqlite3Test, OnlyOneStatementPerQuery) {
  ASSERT_EQ("", Run("db:query('CREATE TABLE t (v)')"));
  // Preparing compiles only the first statement and reports where it stopped; anything but blanks,
  // semicolons and comments after that point rejects the call before a step is made. SQLite stops
  // at a zero byte, but the check goes on to the string's full length and the zero byte itself is
  // not a blank. The final insert_id of 0 also shows that neither INSERT ran.
  RunTable({
      {"a second statement: nothing runs",
       "return db:query(\"INSERT INTO t VALUES (1); DROP TABLE t\")",
       "nil|more than one statement in the query"},
      {"still there and empty", "return #db:query('SELECT * FROM t')", "0"},
      {"a zero byte does not hide a statement",
       "return db:query('INSERT INTO t VALUES (1)\\0; DROP TABLE t')",
       "nil|more than one statement in the query"},
      {"trailing semicolons and comments are fine",
       "return dump(db:query('SELECT 1 AS a; ;-- done\\n /* more */ ;'))", "[a=1]"},
      {"an unterminated comment at the end", "return dump(db:query('SELECT 2 AS a; /* open'))",
       "[a=2]"},
      {"comments only", "return show(db:query(' -- nothing\\n'))", "affected_rows=0,insert_id=0"},
  });
}

TEST_F(Sqlite3Test, DataChangeCounts) {
  // The update matches the values 2 and 3, so it counts 2. SQLite would still report that 2 after
  // CREATE INDEX; the module gives 0 because the total of changes stayed the same. insert_id stays
  // 3 throughout, since updates and deletes do not alter the last inserted rowid.
  RunTable({
      {"create", "return show(db:query('CREATE TABLE t (id INTEGER PRIMARY KEY, v)'))",
       "affected_rows=0,insert_id=0"},
      {"insert", "return show(db:query('INSERT INTO t (v) VALUES (1), (2), (3)'))",
       "affected_rows=3,insert_id=3"},
      {"update", "return show(db:query('UPDATE t SET v = v + 1 WHERE v > 1'))",
       "affected_rows=2,insert_id=3"},
      {"DDL after DML counts nothing", "return show(db:query('CREATE INDEX i ON t (v)'))",
       "affected_rows=0,insert_id=3"},
      {"delete nothing", "return show(db:query('DELETE FROM t WHERE v > 100'))",
       "affected_rows=0,insert_id=3"},
      {"delete all", "return show(db:query('DELETE FROM t'))", "affected_rows=3,insert_id=3"},
  });
}

TEST_F(Sqlite3Test, OpenOutcomes) {
  // SQLite reads a file's header only when it first needs the content, so opening the text file
  // succeeds and the error appears at the query. The cases that expect a failed open use a new
  // client, because `db` is already open and would answer "already open" first.
  RunTable({
      {"a directory", "return sqlite3.new():open(DIR)", "nil|unable to open database file"},
      {"a missing directory", "return sqlite3.new():open(DIR .. '/no/such.db')",
       "nil|unable to open database file"},
      {"a zero byte in the path", "return sqlite3.new():open(DIR .. '/a\\0b')",
       "nil|path contains a zero byte"},
      {"twice", "return db:open(DIR .. '/other.db')", "nil|already open"},
      {"a name with quotes",
       R"(local c = opened([[it's "q".db]]); c:query('CREATE TABLE x (v)'); c:close()
          return io.open(DIR .. [[/it's "q".db]]) ~= nil)",
       "true"},
      {"not a database",
       R"(local f = io.open(DIR .. '/text.db', 'w'); f:write(string.rep('not sqlite ', 100)); f:close()
          return opened('text.db'):query('SELECT * FROM sqlite_master'))",
       "nil|file is not a database"},
      {"memory",
       "local c = sqlite3.new(); c:open(':memory:'); return dump(c:query('SELECT 1 AS a'))",
       "[a=1]"},
      {"path must be a string", "return pcall(db.open, db)",
       "false|bad argument #2 to '?' (string expected, got no value)"},
  });
}

TEST_F(Sqlite3Test, FileNamesAreNotUris) {
  const std::filesystem::path before = std::filesystem::current_path();
  // The name must begin with "file:" to reach the code that puts "./" before it, so it cannot
  // carry the directory as a prefix; the working directory is moved instead.
  std::filesystem::current_path(dir_.path());
  // Taken as a URI, mode=ro would refuse to create the missing file. EXPECT rather than ASSERT
  // lets the test go on to restore the working directory, which the whole process shares.
  EXPECT_EQ("true", Run("local c = sqlite3.new(); local ok = c:open('file:x.db?mode=ro'); "
                        "c:query('CREATE TABLE t (v)'); return ok"));
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "file:x.db?mode=ro"));
}

TEST_F(Sqlite3Test, UseAfterClose) {
  // `db` is closed by the second case and the ones after it rely on that. In the last case Lua
  // cuts the first call to one value and keeps both of the second, giving true, nil and "closed".
  RunTable({
      {"never opened", "return sqlite3.new():query('SELECT 1')", "nil|not open"},
      {"close", "return db:close()", "true"},
      {"close again", "return db:close()", "nil|closed"},
      {"query", "return db:query('SELECT 1')", "nil|closed"},
      {"open", "return db:open(DIR .. '/test.db')", "nil|closed"},
      {"set_timeout", "return db:set_timeout(10)", "nil|closed"},
      {"closing a client never opened", "local c = sqlite3.new(); return c:close(), c:close()",
       "true|nil|closed"},
  });
}

TEST_F(Sqlite3Test, BusyTimeoutWaitsForAWriteLock) {
  ASSERT_EQ("", Run("db:query('CREATE TABLE t (v)'); other = opened()"));
  // BEGIN IMMEDIATE takes the write lock at once, without a write, so the insert through `db`
  // meets a locked database.
  ASSERT_EQ("[]", Run("return dump(other:query('BEGIN IMMEDIATE'))"));
  EXPECT_EQ("nil|database is locked", Run("return db:query('INSERT INTO t VALUES (1)')"));

  ASSERT_EQ("true", Run("return db:set_timeout(300)"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("nil|database is locked", Run("return db:query('INSERT INTO t VALUES (1)')"));
  // The wait is set to 300 ms; the bound of 250 leaves some slack for how the waiting is divided
  // up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // The lock has to be free again here: `holder` has no busy time-out, so its own BEGIN IMMEDIATE
  // would fail at once.
  ASSERT_EQ("[]", Run("return dump(other:query('ROLLBACK'))"));

  // A writer on another connection and thread lets go while the query waits.
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dir_.File("test.db").c_str(), &holder));
  // The lock is taken before the thread starts, so the insert below cannot slip in ahead of it. A
  // separate thread must release it, because this one is blocked inside the query.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  // Only an upper bound: the insert should get through soon after the commit at about 200 ms.
  ASSERT_EQ("true", Run("return db:set_timeout(60000)"));
  EXPECT_EQ("1", Run("return db:query('INSERT INTO t VALUES (1)').affected_rows"));
  // The thread uses `holder`, so it must have ended before the connection is closed.
  release.join();
  sqlite3_close(holder);
}

TEST_F(Sqlite3Test, ForgottenClientsDoNotLeakDescriptors) {
  // The fixture's own client is closed first, leaving the clients made in the loop as the ones
  // under test. They are dropped without close(), so only their finalisers can release the files.
  ASSERT_EQ("true", Run("return db:close()"));
  testsupport::ExpectForgottenClientsClosed(lua_, R"(
    for i = 1, 100 do
      local c = sqlite3.new()
      assert(c:open(DIR .. '/leak.db'))
      c:query('SELECT 1')
    end)");
}

// A connection's heap counts against the state's memory limit: a table of
// zeroblobs in an in-memory database (also in one INSERT ... SELECT, and
// inside an explicit transaction) fails with "not enough memory" near the
// limit, the statement is rolled back, and the refused limit is marked so
// that the worker replaces the state. What a database holds is given back
// when it closes (or its state); a value larger than the limit is refused by
// SQLite itself.
TEST(Sqlite3MemoryTest, TheConnectionsHeapCountsAgainstTheStatesLimit) {
  // 48 MiB is 50331648 bytes, so about fifty blobs of 1000000 bytes fill it. The 1500 rows asked
  // for below go far past it, eight rows stay well within it, and a single value of 60000000 bytes
  // is larger than the whole limit.
  constexpr size_t kLimit = 48u << 20;
  struct Case {
    const char* name;
    const char* code;
    const char* want;
    bool refused;
  };
  // `i > 30` allows for overhead while still showing that the failure came near the limit and not
  // early. The transaction case queries again after the refusal: the connection still answers, and
  // the count of 0 shows that no part of the big insert stayed.
  const Case cases[] = {
      {"row by row",
       "for i = 1, 1500 do local ok, err = pcall(db.query, db, "
       "'INSERT INTO t VALUES (zeroblob(1000000))') "
       "if not ok then return i > 30, err end end return 'all kept'",
       "true|not enough memory", true},
      {"one statement",
       "return pcall(db.query, db, 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
       "FROM c LIMIT 1500) INSERT INTO t SELECT zeroblob(1000000) FROM c')",
       "false|not enough memory", true},
      {"in a transaction",
       "db:query('BEGIN') local ok, err = pcall(db.query, db, 'WITH RECURSIVE c(x) AS "
       "(SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1500) INSERT INTO t SELECT "
       "zeroblob(1000000) FROM c') return ok, err, db:query('SELECT count(*) AS n FROM t')[1].n",
       "false|not enough memory|0", true},
      {"a value larger than the limit",
       "return db:query('SELECT length(zeroblob(60000000)) AS n')", "nil|string or blob too big",
       false},
      {"within the limit",
       "for i = 1, 8 do db:query('INSERT INTO t VALUES (zeroblob(1000000))') end "
       "return db:query('SELECT count(*) AS n FROM t')[1].n",
       "8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is passed in MiB, 48 here. A new context per case keeps one case's refusal mark
    // and usage out of the next.
    scriptmod::ScriptContext context(kLimit >> 20, nullptr, std::chrono::milliseconds(0));
    {
      // The inner block ends the state before the final check, while the context that counts its
      // memory lives on.
      testsupport::LuaSnippets lua(context.NewState(), {{"sqlite3", OpenSqlite3}});
      ASSERT_EQ("", lua.Run("db = require('sqlite3').new() assert(db:open(':memory:')) "
                            "db:query('CREATE TABLE t (b BLOB)')"));
      // Taken with the database already open, so that closing it later must bring the usage below
      // this figure.
      const size_t before = context.memory().used();
      EXPECT_EQ(c.want, lua.Run(c.code));
      EXPECT_EQ(c.refused, context.memory().refused());
      EXPECT_LE(context.memory().used(), kLimit);
      if (!c.refused) {
        // The comparison with std::string compares the text, not the pointers. Only the case that
        // keeps eight rows has to show their 8000000 bytes.
        EXPECT_GE(context.memory().used(), before + (c.want == std::string("8") ? 8000000 : 0));
        // Garbage left by the snippets also counts as used memory, so it is collected before the
        // comparison.
        ASSERT_EQ("", lua.Run("db:close() collectgarbage()"));
        EXPECT_LT(context.memory().used(), before);
      }
    }
    // Closing the state closed the database and gave back its charge.
    EXPECT_EQ(0u, context.memory().used());
  }
}

}  // namespace
}  // namespace luamods
