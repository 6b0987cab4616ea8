// Tests of the mysql script module against the private MariaDB test server
// (tests/servers/mariadb); skipped without it unless servers are required.
#include "luamods/mysql_module.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "luamods/testsupport/db_fixtures.h"
#include "testing/lua_snippets.h"
#include "scriptmod/script_context.h"
#include "testing/mysql_server.h"

namespace luamods {
namespace {

// Lua helpers shared by the tests. `with` copies the option table before changing one key, so SOCK
// and TCP stay as they were for later cases, and a nil `v` drops the key. `connected` turns a
// failed connect into a Lua error through assert. `id` asks the server for its connection id,
// which is how the tests tell a reused connection from a new login. `mysql` and `db` are globals,
// so they last from one Run to the next.
constexpr char kPrelude[] = R"lua(
  mysql = require('mysql')
  function with(t, k, v)
    local c = {}
    for a, b in pairs(t) do c[a] = b end
    c[k] = v
    return c
  end
  function connected(opts)
    local db = mysql.new()
    assert(db:connect(opts or SOCK))
    return db
  end
  function id(db) return db:query('SELECT CONNECTION_ID() AS id')[1].id end
  db = connected()
)lua";

// Makes `lua` ready for the snippets: the module in package.preload, the
// globals SOCK, TCP and PASSWORD, show and dump, and kPrelude (with `db`
// connected). Returns what running the Lua returned ("" when all went well).
std::string PrepareState(testsupport::LuaSnippets& lua, const testsupport::MysqlServer& server) {
  // The order matters: kPrelude calls require('mysql') and connects with SOCK, so the loader and
  // the option tables must be in place before it runs.
  lua.Preload({{"mysql", OpenMysql}});
  testsupport::SetMysqlConnectOptions(lua.get(), server);
  lua.SetString("PASSWORD", server.password);
  std::string out = lua.Run(testsupport::kShowLua);
  // Both outputs are joined, so the result is empty just when neither script reported anything.
  return out + lua.Run(kPrelude);
}

// GoogleTest builds a new fixture object for each test, so each starts with its own Lua state, its
// own connection pool and a freshly connected `db`. Temporary tables with the same name in
// different tests therefore do not collide.
class MysqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // FAIL and GTEST_SKIP both return from SetUp and keep the test body from running, so code past
    // this check may dereference server_.
    if (!server_) {
      if (testsupport::MysqlServerRequired()) FAIL() << testsupport::kNoMysqlServer;
      GTEST_SKIP() << testsupport::kNoMysqlServer;
    }
    ASSERT_EQ("", PrepareState(lua_, *server_));
  }
  std::string Run(const std::string& code) { return lua_.Run(code); }

  // The cases run in order in the one state lua_, so globals, tables and the condition of `db`
  // carry over. Several tables rely on this, and moving or removing a case can change what later
  // ones see.
  void RunTable(const std::vector<testsupport::LuaCase>& cases) {
    testsupport::RunLuaCases(lua_, cases);
  }

  std::optional<testsupport::MysqlServer> server_ = testsupport::MysqlServerFromEnv();
  testsupport::LuaSnippets lua_;
};

// USER() ends in the host as the server sees it: "localhost" for the unix socket, the numeric
// loopback address for TCP. That suffix is what shows which transport was used, also where a path
// and a host are both given.
TEST_F(MysqlTest, ConnectsOverSocketAndTcp) {
  const std::string user = server_->user;
  RunTable({
      {"socket", "return db:query('SELECT USER() AS u')[1].u", user + "@localhost"},
      {"tcp", "return connected(TCP):query('SELECT USER() AS u')[1].u", user + "@127.0.0.1"},
      {"the database", "return db:query('SELECT DATABASE() AS d')[1].d", server_->db},
      {"utf8mb4 by default", "return db:query('SELECT @@character_set_connection AS c')[1].c",
       "utf8mb4"},
      {"a charset",
       "return connected(with(SOCK, 'charset', 'latin1')):query("
       "'SELECT @@character_set_connection AS c')[1].c",
       "latin1"},
      {"path wins over host",
       "return connected(with(SOCK, 'host', '192.0.2.1')):query('SELECT USER() AS u')[1].u",
       user + "@localhost"},
  });
}

// Run joins the returned values with "|". Failures met while connecting come back as nil, message,
// error number and SQL state; bad arguments raise, which pcall turns into "false|message". In
// those messages the options are argument #2 because the client itself is #1, and the function is
// '?' because pcall calls it without a name. Cases whose message text may vary return just the
// number or search the text.
TEST_F(MysqlTest, ConnectFailures) {
  const std::string user = server_->user;
  RunTable({
      {"wrong password", "return mysql.new():connect(with(SOCK, 'password', 'wrong'))",
       "nil|Access denied for user '" + user + "'@'localhost' (using password: YES)|1045|28000"},
      {"wrong password over tcp", "return mysql.new():connect(with(TCP, 'password', 'wrong'))",
       "nil|Access denied for user '" + user + "'@'127.0.0.1' (using password: YES)|1045|28000"},
      {"a database not granted",
       "local ok, msg, errno, state = mysql.new():connect(with(SOCK, 'database', 'mysql'))"
       "; return ok, errno, state",
       "nil|1044|42000"},
      {"no such socket",
       "local ok, msg, errno = mysql.new():connect(with(SOCK, 'path', '/nonexistent/sock'))"
       "; return ok, errno, msg:find('/nonexistent/sock', 1, true) ~= nil",
       "nil|2002|true"},
      {"closed port",
       "local ok, msg, errno = mysql.new():connect(with(TCP, 'port', 1)); return ok, errno",
       "nil|2002"},
      {"unknown charset",
       "local ok, msg, errno = mysql.new():connect(with(SOCK, 'charset', 'klingon'))"
       "; return ok, errno",
       "nil|2019"},
      {"neither host nor path", "return mysql.new():connect({user = 'x'})",
       "nil|neither host nor path given"},
      {"port of the wrong type",
       "return pcall(mysql.new().connect, mysql.new(), with(TCP, 'port', 'x'))",
       "false|bad argument #2 to '?' ('port' must be a whole number from 1 to 65535)"},
      {"port out of range", "return pcall(db.connect, mysql.new(), with(TCP, 'port', 70000))",
       "false|bad argument #2 to '?' ('port' must be a whole number from 1 to 65535)"},
      {"user of the wrong type", "return pcall(db.connect, mysql.new(), with(SOCK, 'user', 5))",
       "false|bad argument #2 to '?' ('user' must be a string, got number)"},
      {"a zero byte", "return pcall(db.connect, mysql.new(), with(SOCK, 'password', 'a\\0b'))",
       "false|bad argument #2 to '?' ('password' contains a zero byte)"},
      {"options must be a table", "return pcall(db.connect, mysql.new(), 'x')",
       "false|bad argument #2 to '?' (table expected, got string)"},
      {"already connected", "return db:connect(SOCK)", "nil|already connected"},
  });
}

// The fourth argument of find makes it a plain search, so characters in the password that are
// special in Lua patterns match themselves. Had the connect succeeded, msg would be nil and
// indexing it would raise, so an unexpected login cannot pass as "false".
TEST_F(MysqlTest, ThePasswordIsNeverInAMessage) {
  EXPECT_EQ("false", Run("local _, msg = mysql.new():connect(with(SOCK, 'user', 'nobody'))"
                         "; return msg:find(PASSWORD, 1, true) ~= nil"));
  EXPECT_EQ("false", Run("local _, msg = mysql.new():connect(with(SOCK, 'database', 'nodb'))"
                         "; return msg:find(PASSWORD, 1, true) ~= nil"));
}

TEST_F(MysqlTest, RowsWithTheirTypes) {
  // CREATE TABLE returns no rows, so its result is the table with affected_rows, here 0. The
  // temporary table belongs to the session of `db`, so the cases below must query through that
  // client.
  ASSERT_EQ("0", Run(R"(return db:query([[CREATE TEMPORARY TABLE t (
      i INT, bi BIGINT, u TINYINT UNSIGNED, d DECIMAL(10,2), f DOUBLE, fl FLOAT, y YEAR,
      s VARCHAR(20), tx TEXT, b BLOB, vb VARBINARY(8), n INT NULL, dt DATE, bt BIT(8))]]).affected_rows)"));
  // Neither the C++ raw string nor the Lua long bracket handles backslashes, so the server
  // receives \n and \0 as two characters and unescapes them itself. The BIGINT is 2^53 + 1, which
  // a double cannot hold.
  ASSERT_EQ("1", Run(R"(return db:query([[INSERT INTO t VALUES (
      -7, 9007199254740993, 255, 12345.67, 2.5e-3, 1.5, 2024,
      'héllo 😀', 'line1\nline2', X'00FF0041', 'a\0b', NULL, '2024-02-29', b'01000001')]]).affected_rows)"));
  // The BIGINT appears as 9.007199254741e+15 because it became a double and is printed with 14
  // significant digits. `n` is absent from the dump since NULL sets no key, and b'01000001' is the
  // byte 65, "A". The text in `s` is 11 bytes long: 1 for h, 2 for é, 3 for llo, 1 for the space
  // and 4 for the emoji. In the last case the third row is an empty table, hence the trailing
  // semicolon.
  RunTable({
      {"every column", "return dump(db:query('SELECT * FROM t'))",
       "[b=\"\\0\xFF\\0A\",bi=9.007199254741e+15,bt=\"A\",d=12345.67,dt=\"2024-02-29\",f=0.0025,"
       "fl=1.5,i=-7,s=\"héllo 😀\",tx=\"line1\nline2\",u=255,vb=\"a\\0b\",y=2024]"},
      {"types as Lua sees them",
       "local r = db:query('SELECT * FROM t')[1]"
       "; return type(r.i), type(r.d), type(r.f), type(r.s), type(r.b), type(r.dt), r.n",
       "number|number|number|string|string|string|nil"},
      {"exact blob length", "return #db:query('SELECT b FROM t')[1].b", "4"},
      {"4-byte characters keep their bytes", "return #db:query('SELECT s FROM t')[1].s", "11"},
      {"expressions",
       "return dump(db:query(\"SELECT 1 + 1 AS two, 'x' AS s, NULL AS n, 0.1 AS r\"))",
       "[r=0.1,s=\"x\",two=2]"},
      {"no rows", "local r = db:query('SELECT * FROM t WHERE i > 0'); return type(r), #r, next(r)",
       "table|0|nil"},
      {"several rows",
       "return dump(db:query('SELECT 1 AS x UNION ALL SELECT 2 UNION ALL SELECT NULL'))",
       "[x=1;x=2;]"},
  });
}

TEST_F(MysqlTest, DataChangeResults) {
  ASSERT_EQ("", Run("db:query('CREATE TEMPORARY TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v INT "
                    "UNIQUE)')"));
  // Each case works on the rows left by the one before. The first insert takes id 1; the next
  // takes ids 2 and 3 and reports 2. The update turns 20 and 30 into 21 and 31, the ignored
  // duplicate of 10 adds nothing, and so the delete finds three rows.
  RunTable({
      {"insert", "return show(db:query('INSERT INTO t (v) VALUES (10)'))",
       "affected_rows=1,insert_id=1,warning_count=0"},
      {"insert two: the first new id",
       "return show(db:query('INSERT INTO t (v) VALUES (20), (30)'))",
       "affected_rows=2,insert_id=2,warning_count=0"},
      {"update", "return show(db:query('UPDATE t SET v = v + 1 WHERE v >= 20'))",
       "affected_rows=2,insert_id=0,warning_count=0"},
      {"ignored duplicate: a warning",
       "return show(db:query('INSERT IGNORE INTO t (v) VALUES (10)'))",
       "affected_rows=0,insert_id=0,warning_count=1"},
      {"delete", "return show(db:query('DELETE FROM t'))",
       "affected_rows=3,insert_id=0,warning_count=0"},
  });
}

// The value 1 inserted here sets up the duplicate key case. "nothing ran" depends on the case
// before it: had the part ahead of the semicolon been executed, the dump would also show v=2. CALL
// sends a further result after its rows, and the SELECT 6 that follows works only if that was read
// to the end. The killed client is queried twice to show that it keeps reporting 2006 and does not
// reconnect silently.
TEST_F(MysqlTest, QueryErrors) {
  ASSERT_EQ("", Run("db:query('CREATE TEMPORARY TABLE t (v INT PRIMARY KEY)'); "
                    "db:query('INSERT INTO t VALUES (1)')"));
  RunTable({
      {"syntax",
       "local ok, msg, errno, state = db:query('SELEC 1'); return ok, errno, state, "
       "msg:find('SQL syntax', 1, true) ~= nil",
       "nil|1064|42000|true"},
      {"unknown table", "return db:query('SELECT * FROM nope')",
       "nil|Table '" + server_->db + ".nope' doesn't exist|1146|42S02"},
      {"duplicate key", "return db:query('INSERT INTO t VALUES (1)')",
       "nil|Duplicate entry '1' for key 'PRIMARY'|1062|23000"},
      {"two statements are one syntax error",
       "local ok, msg, errno = db:query('INSERT INTO t VALUES (2); DROP TABLE t'); return ok, "
       "errno",
       "nil|1064"},
      {"nothing ran", "return dump(db:query('SELECT * FROM t'))", "[v=1]"},
      {"a stored procedure's extra result is drained",
       "db:query('CREATE PROCEDURE p() SELECT 5 AS five')"
       "; local r = dump(db:query('CALL p()')); db:query('DROP PROCEDURE p')"
       "; return r, dump(db:query('SELECT 6 AS six'))",
       "[five=5]|[six=6]"},
      {"a connection that the server killed",
       "local victim = connected(); local killer = connected(with(SOCK, 'charset', 'utf8mb4'))"
       "; assert(killer:query('KILL ' .. id(victim))); killer:close()"
       "; local _, _, first = victim:query('SELECT 1'); local _, _, second = victim:query('SELECT "
       "1')"
       "; return first, second",
       "2006|2006"},
      {"sql must be a string", "return pcall(db.query, db)",
       "false|bad argument #2 to '?' (string expected, got no value)"},
  });
}

// The query sleeps longer than the one-second time-out, so it has to end with error 2013. The last
// check sleeps 1.5 seconds with the time-out switched off and must get its row; SLEEP returns 0
// when it was not interrupted.
TEST_F(MysqlTest, TimeoutEndsAStalledQuery) {
  struct Case {
    const char* name;
    const char* code;
  };
  // `c` is a global on purpose, since the query and the close run in later snippets. In the last
  // case 0.5 ms must become 1 second; rounding down would give 0, which means no time-out at all.
  const Case cases[] = {
      {"set before connect", "c = mysql.new(); c:set_timeout(1000); assert(c:connect(SOCK))"},
      {"set on a live connection", "c = connected(); c:set_timeout(1000)"},
      {"a few milliseconds are a whole second",
       "c = mysql.new(); c:set_timeout(0.5); assert(c:connect(TCP))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ("", Run(c.code));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("nil|Lost connection to server during query|2013|HY000",
              Run("return c:query('SELECT SLEEP(5)')"));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the client waited for about the whole second and did not fail at
    // once. The upper bound lies below the 5 seconds of the SLEEP, so the time-out ended the wait
    // and not the server's answer.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    EXPECT_EQ("true", Run("return c:close()"));
  }
  // 0 means no time-out.
  EXPECT_EQ(
      "[s=0]",
      Run("c = connected(); c:set_timeout(0); return dump(c:query('SELECT SLEEP(1.5) AS s'))"));
}

// The order of the cases matters. The first leaves `db` without a connection and closes the one it
// had pooled, which the two "not connected" cases need; the fourth connects `db` again for the
// rest. In the last case the killer names a charset so that its options differ from SOCK: with
// equal options it would take the pooled connection and kill itself.
TEST_F(MysqlTest, KeepaliveReusesTheConnection) {
  RunTable({
      {"the same connection for the same options",
       "local first = id(db); assert(db:set_keepalive()); local other = connected()"
       "; local same = id(other) == first; other:close(); return same",
       "true"},
      {"a client without a connection", "return db:query('SELECT 1')", "nil|not connected"},
      {"and a second keepalive", "return db:set_keepalive()", "nil|not connected"},
      {"the same client may connect again",
       "assert(db:connect(SOCK)); local first = id(db); db:set_keepalive(); db:connect(SOCK)"
       "; return id(db) == first",
       "true"},
      {"other options: another connection",
       "local first = id(db); db:set_keepalive(); local other = connected(TCP)"
       "; local same = id(other) == first; other:close(); db:connect(SOCK); return same",
       "false"},
      {"not inside a transaction",
       "db:query('BEGIN'); local first = id(db); db:set_keepalive(); db:connect(SOCK)"
       "; return id(db) == first",
       "false"},
      {"not after a lost connection",
       "db:set_timeout(1000); db:query('SELECT SLEEP(3)'); db:set_keepalive()"
       "; db:set_timeout(0); assert(db:connect(SOCK)); return dump(db:query('SELECT 1 AS one'))",
       "[one=1]"},
      {"a pooled connection killed meanwhile is replaced",
       "local first = id(db); db:set_keepalive(); local killer = connected(with(SOCK, 'charset', "
       "'utf8mb4'))"
       "; assert(killer:query('KILL ' .. first)); killer:close()"
       "; assert(db:connect(SOCK)); return id(db) ~= first, dump(db:query('SELECT 1 AS one'))",
       "true|[one=1]"},
  });
}

// What one script leaves in its session is gone for the next one that takes
// the pooled connection, which keeps its id.
TEST_F(MysqlTest, PooledConnectionsStartAFreshSession) {
  // pool_t is an ordinary table because the table lock case reaches it from a second connection,
  // which could not see a temporary one. The DROP first clears a table left behind by a run that
  // was cut short.
  ASSERT_EQ("true", Run("local c = connected(); c:query('DROP TABLE IF EXISTS pool_t')"
                        "; return c:query('CREATE TABLE pool_t (a INT)') ~= nil"));
  const std::string db_name = server_->db;
  // The last case chooses this database with USE on a connection that logged in without one.
  lua_.SetString("DBNAME", db_name);
  // `other` asks for the named lock while the first connection is still in the pool, so got=1
  // shows that the session is cleaned when it is put away, not when it is taken back. The table
  // lock case works the same way, with a 2-second time-out so that a lock still held gives a
  // failed insert and not a hang. `other` uses TCP, whose options differ, so it cannot be handed
  // the pooled connection. FIRST is set by the first case and compared in later ones.
  RunTable({
      {"variables, sql_mode, database, temporary tables and a named lock",
       "FIRST = id(db)"
       "; assert(db:query(\"SET @v = 42, SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'\"))"
       "; assert(db:query('CREATE TEMPORARY TABLE tmp_t (a INT)'))"
       "; assert(db:query(\"SELECT GET_LOCK('pool_lock', 0)\"))"
       "; assert(db:query('USE information_schema'))"
       "; assert(db:set_keepalive())"
       "; local other = connected(TCP)"
       "; local got = other:query(\"SELECT GET_LOCK('pool_lock', 0) AS got\")[1].got"
       "; other:close()"
       "; assert(db:connect(SOCK))"
       "; return id(db) == FIRST, got, dump(db:query(\"SELECT @v AS v, DATABASE() AS d\""
       "  .. \", @@sql_mode LIKE '%NO_BACKSLASH_ESCAPES%' AS nbe\")), db:query('SELECT * FROM "
       "tmp_t')",
       "true|1|[d=\"" + db_name + "\",nbe=0]|nil|Table '" + db_name +
           ".tmp_t' doesn't exist|1146|42S02"},
      {"escape protects a literal again",
       "db:query(\"SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'\"); db:set_keepalive()"
       "; assert(db:connect(SOCK)); local evil = \"x' OR 1=1 -- \""
       "; return id(db) == FIRST, dump(db:query(\"SELECT '\" .. mysql.escape(evil) .. \"' = \""
       "  .. \"'x\\\\' OR 1=1 -- ' AS same\"))",
       "true|[same=1]"},
      {"a table lock",
       "assert(db:query('LOCK TABLES pool_t WRITE')); db:set_keepalive()"
       "; local other = connected(TCP); other:set_timeout(2000)"
       "; local done = other:query('INSERT INTO pool_t VALUES (1)') ~= nil; other:close()"
       "; assert(db:connect(SOCK)); return id(db) == FIRST, done",
       "true|true"},
      {"the login's character set",
       "local latin = with(SOCK, 'charset', 'latin1'); local c = connected(latin); local first = "
       "id(c)"
       "; c:query('SET NAMES utf8mb4'); c:set_keepalive(); c = connected(latin)"
       "; return id(c) == first, c:query('SELECT @@character_set_client AS cs')[1].cs",
       "true|latin1"},
      {"without a database: pooled while none was chosen",
       "local none = with(SOCK, 'database', nil); local c = connected(none); local first = id(c)"
       "; c:set_keepalive(); c = connected(none)"
       "; return id(c) == first, c:query('SELECT DATABASE() AS d')[1].d",
       "true|nil"},
      {"without a database: closed once one was chosen",
       "local none = with(SOCK, 'database', nil); local c = connected(none); local first = id(c)"
       "; c:query('USE ' .. DBNAME); c:set_keepalive(); c = connected(none)"
       "; return id(c) == first, c:query('SELECT DATABASE() AS d')[1].d",
       "false|nil"},
  });
  // An ordinary table outlives the session, so it has to be dropped by hand.
  EXPECT_EQ("true", Run("return db:query('DROP TABLE pool_t') ~= nil"));
}

// A loopback TCP relay to a port: Pause() stops every byte in both directions
// (a server that no longer answers, although its port still takes
// connections) until Resume().
class Relay {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // thread starts last, when the socket is already listening and port_ is set, so a client may
  // connect as soon as the constructor returns.
  explicit Relay(int target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    EXPECT_EQ(0, ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::listen(listen_fd_, 64));
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    threads_.emplace_back([this] { Accept(); });
  }
  // Accept joins its pumps before it returns, so joining it waits for them all. The loops look at
  // stop_ again after at most about 50 ms of waiting. The listening socket is closed after the
  // join, so Accept cannot poll a descriptor number that has been given to something else.
  ~Relay() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();  // Accept adds no more once stopped
    ::close(listen_fd_);
  }
  // The threads hold `this` and the object owns a socket, so a copy would share both.
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }
  // Takes effect at a pump's next round. A pump already waiting in poll may still pass one round
  // of bytes, so a request can get through, but its reply is then held back.
  void Pause() { paused_ = true; }
  void Resume() { paused_ = false; }

 private:
  // Address and port are stored in network byte order, as the socket calls expect.
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  void Accept() {
    // Local to the accepting thread, so no lock is needed to add to it.
    std::vector<std::thread> pumps;
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The short wait lets the loop notice stop_ without a connection having to arrive. New
      // clients are accepted while paused too; they connect, but then hear nothing.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(target_port_);
      // If the target port refuses, the client's socket is closed as well, so the client sees a
      // closed connection and does not wait for a greeting.
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      // The descriptors are captured by value because they are locals of this pass. From here Pump
      // owns both and closes them when it ends.
      pumps.emplace_back([this, client, server] { Pump(client, server); });
    }
    for (std::thread& t : pumps) t.join();
  }

  // Moves bytes both ways until either side closes or the relay stops.
  void Pump(int a, int b) {
    char buf[16384];
    while (!stop_) {
      // While paused nothing is read or closed. The bytes stay in the kernel's socket buffers, so
      // both ends see a silent peer, not a lost one, and the data flows on after Resume.
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        // A hang-up or error also sets revents, so recv is called for it too and its result of 0
        // or -1 ends the loop.
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // n is tested first because a negative count cast to size_t would become a huge length.
        // What came from side i goes to side 1 - i. MSG_NOSIGNAL makes a send to a closed peer
        // return an error where SIGPIPE would end the test process.
        open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    ::close(a);
    ::close(b);
  }

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Written by the test's thread and read by the accepting and pumping threads, hence atomic.
  std::atomic<bool> stop_{false}, paused_{false};
  std::vector<std::thread> threads_;
};

// A server that stops answering while the pool holds a full set of
// connections for one key: connect finds out with one ping, not one per
// pooled connection, and then tries one fresh connection.
TEST_F(MysqlTest, AnUnansweringServerCostsOnePing) {
  Relay relay(std::stoi(server_->port));
  // Passed as text, so the snippet converts it with tonumber: connect insists on a numeric port.
  lua_.SetString("RELAY_PORT", std::to_string(relay.port()));
  // All eight clients connect before the first one is pooled; otherwise the second would take the
  // first one's connection back. Eight different ids confirm this. IDS stays global for the check
  // at the end of the test.
  ASSERT_EQ("8",
            Run("RELAY = with(TCP, 'port', tonumber(RELAY_PORT))"
                "; local clients = {}; IDS = {}"
                "; for i = 1, 8 do clients[i] = connected(RELAY); IDS[id(clients[i])] = true end"
                "; for i = 1, 8 do assert(clients[i]:set_keepalive()) end"
                "; local n = 0; for _ in pairs(IDS) do n = n + 1 end; return n"));
  relay.Pause();
  const auto start = std::chrono::steady_clock::now();
  // With a 2-second time-out, one unanswered ping and one unanswered login take about 4 seconds,
  // within the limit of 2.5 * 2.0 = 5. A ping for each of the eight pooled connections would take
  // about 16 seconds before the login was even tried.
  const std::string out =
      Run("local c = mysql.new(); c:set_timeout(2000); local ok, err = c:connect(RELAY)"
          "; return ok, err ~= nil");
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Resumed before the checks, because the last one needs a working login through the relay.
  relay.Resume();
  EXPECT_EQ("nil|true", out);
  EXPECT_LT(took, 2.5 * 2.0);
  // The other pooled connections went too: the next connect is a fresh login.
  EXPECT_EQ("false", Run("local c = connected(RELAY); local pooled = IDS[id(c)] ~= nil"
                         "; c:close(); return pooled"));
}

// Each state has a pool of its own, and states on several threads use the
// library at the same time.
TEST_F(MysqlTest, PoolsBelongToTheirState) {
  testsupport::LuaSnippets other;
  ASSERT_EQ("", PrepareState(other, *server_));
  const std::string first = Run("FIRST = id(db); db:set_keepalive(); return FIRST");
  other.SetString("FIRST", first);
  // FIRST reached this state as a string, while id returns a number, and Lua never treats the two
  // as equal; hence tostring.
  EXPECT_EQ("false", other.Run("return tostring(id(db)) == FIRST"));
  EXPECT_EQ("true", Run("return id(connected()) == FIRST"));

  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to an element of its own and the vector does
  // not reallocate under them. The strings are compared after the join, on the test's thread.
  std::vector<std::string> results(4);
  for (size_t t = 0; t < results.size(); ++t) {
    // `t` is captured by value because the loop goes on changing it. The Lua state is created
    // inside the thread, so its clients and their connections stay with the thread that made them.
    threads.emplace_back([this, t, &results] {
      testsupport::LuaSnippets lua;
      results[t] = PrepareState(lua, *server_);
      // The prelude's `db` keeps its own connection, so the first pass logs in anew and the other
      // 49 take that connection back from the pool. One distinct id remains, and the expected text
      // is "1" because PrepareState added nothing.
      results[t] += lua.Run(R"(
        local ids = {}
        for i = 1, 50 do
          local c = connected()
          ids[id(c)] = true
          assert(c:query('SELECT SLEEP(0.001)'))
          c:set_keepalive()
        end
        local n = 0
        for _ in pairs(ids) do n = n + 1 end
        return n)");
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ("1", r);
}

// "not connected" is for a client that may still connect, "closed" for one that is finished for
// good. After the second case `db` stays closed, and the remaining cases depend on that.
TEST_F(MysqlTest, UseAfterClose) {
  RunTable({
      {"never connected", "return mysql.new():query('SELECT 1')", "nil|not connected"},
      {"close", "return db:close()", "true"},
      {"close again", "return db:close()", "nil|closed"},
      {"query", "return db:query('SELECT 1')", "nil|closed"},
      {"connect", "return db:connect(SOCK)", "nil|closed"},
      {"set_timeout", "return db:set_timeout(1000)", "nil|closed"},
      {"set_keepalive", "return db:set_keepalive()", "nil|closed"},
  });
}

TEST_F(MysqlTest, EscapeMakesLiteralsOfAnyBytes) {
  struct Case {
    std::string in, want;
  };
  // The entry with a zero byte passes its length, since a plain literal would end at that byte.
  // The last entry shows that tabs, the LIKE wildcards % and _, and multi-byte characters pass
  // through unchanged.
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\n\r", "\\n\\r"},
      {"\\", "\\\\"},
      {"it's", "it\\'s"},
      {"\"q\"", "\\\"q\\\""},
      {"\x1a", "\\Z"},
      {"héllo 😀 \t%_", "héllo 😀 \t%_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    lua_.SetString("S", c.in);
    EXPECT_EQ(c.want, Run("return mysql.escape(S)"));
    // The server reads the escaped literal back as the very bytes.
    EXPECT_EQ("true",
              Run("return db:query(\"SELECT '\" .. mysql.escape(S) .. \"' AS v\")[1].v == S"));
    // Tried in double quotes as well, because escape covers both kinds of quote. The server reads
    // this as a string as long as its sql_mode does not include ANSI_QUOTES.
    EXPECT_EQ("true",
              Run("return db:query('SELECT \"' .. mysql.escape(S) .. '\" AS v')[1].v == S"));
  }
  EXPECT_EQ("false|bad argument #1 to '?' (string expected, got table)",
            Run("return pcall(mysql.escape, {})"));
}

TEST_F(MysqlTest, ForgottenClientsDoNotLeakDescriptors) {
  // With `db` closed, the clients forgotten in the loop are the ones still holding connections.
  // `c` goes out of scope on each pass without a close, so it is left to the finaliser to release
  // the descriptor.
  ASSERT_EQ("true", Run("return db:close()"));
  testsupport::ExpectForgottenClientsClosed(lua_, R"(
    for i = 1, 100 do
      local c = mysql.new()
      assert(c:connect(SOCK))
    end)");
}

// A result set counts against the state's memory limit as it is read: rows
// come one at a time, so 200 MB of distinct rows under a 32 MiB limit fail
// with "not enough memory" without the process ever holding them; the connection is
// ended (the rest of the result is not read) and the limit is marked as
// reached. A result within the limit reads as before.
TEST_F(MysqlTest, AResultSetCountsAgainstTheStatesLimit) {
  // Declared before `lua`, and so destroyed after it: the state must be gone before the context
  // that counts its memory.
  scriptmod::ScriptContext context(32, nullptr, std::chrono::milliseconds(0));
  testsupport::LuaSnippets lua(context.NewState());
  ASSERT_EQ("", PrepareState(lua, *server_));
  rusage usage{};
  // ru_maxrss is the highest resident size the process has had, in KiB on Linux, so dividing by
  // 1024 gives MiB. It never falls, so even a short peak during the queries would show in the
  // second reading.
  getrusage(RUSAGE_SELF, &usage);
  const long peak_before = usage.ru_maxrss / 1024;
  // Eight rows of 1,000,000 bytes fit well within 32 MiB. CONCAT with seq makes the 200 rows
  // distinct, so Lua cannot share them, and the limit of 33,554,432 bytes is reached after about
  // 33 rows. The next case collects garbage first to free the rows of the failed query, and the
  // last one replaces `db`.
  testsupport::RunLuaCases(
      lua, {
               {"within the limit",
                "local r = db:query(\"SELECT REPEAT('x', 1000000) AS v FROM seq_1_to_8\") "
                "return #r, #r[8].v",
                "8|1000000"},
               // Lua keeps one copy of equal strings: 200 equal rows are
               // 1 MB in the state, and the library holds one row at a time.
               {"equal rows", "local r = db:query(\"SELECT REPEAT('x', 1000000) AS v FROM "
                "seq_1_to_200\") return #r",
                "200"},
               {"past the limit",
                "return pcall(db.query, db, \"SELECT CONCAT(seq, REPEAT('x', 1000000)) AS v "
                "FROM seq_1_to_200\")",
                "false|not enough memory"},
               {"the connection went", "collectgarbage() return db:query('SELECT 1 AS one')",
                "nil|not connected"},
               {"a new one works", "db = connected() return db:query('SELECT 1 AS one')[1].one",
                "1"},
           });
  EXPECT_TRUE(context.memory().refused());
  // The limit in bytes, 32 * 2^20; the count may not exceed it even though an allocation was
  // refused.
  EXPECT_LE(context.memory().used(), 32u << 20);
  getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss / 1024 - peak_before, 100);  // 200 MB was never held
}

}  // namespace
}  // namespace luamods
