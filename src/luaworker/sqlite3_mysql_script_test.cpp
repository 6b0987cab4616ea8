// The sqlite3 and mysql modules as scripts use them: inside a real script
// worker's state, one run per file, with globals kept between runs. The mysql
// cases need the MariaDB test server (tests/servers/mariadb).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "luamods/client_objects.h"
#include "luaworker/lua_worker.h"
#include "luaworker/testsupport/worker_fixtures.h"
#include "testing/lua_snippets.h"
#include "testing/mysql_server.h"

namespace luaworker {
namespace {

using testsupport::ListedFile;
using testsupport::TempDir;
using Queue = pipeline::BoundedQueue<api::FileTransferStatistic>;

// The limit for one update. A worker that never answers fails the expectation in Process instead
// of hanging the test.
constexpr auto kPatience = std::chrono::seconds(60);

// A worker on its own thread; Process hands it one file and returns the
// update that the run made (the worker reports a failed run itself).
class RunningWorker {
 public:
  // Each queue holds one record, which is enough because Process puts one file and takes one
  // update before the next file.
  explicit RunningWorker(const std::string& script_path) : files_(1), updates_(1) {
    worker_.ScriptPath = script_path;
    worker_.Running = &wg_;
    worker_.ExitSignal = &exit_;
    worker_.Files = &files_;
    worker_.Updates = &updates_;
    // Counted before the thread exists, so that the destructor's Wait cannot find a zero count
    // while the worker has yet to start. The worker's fields are set before this point too, as its
    // thread reads them without a lock.
    wg_.Add(1);
    thread_ = std::thread([this] { worker_.Start(); });
  }
  // The end comes from closing the file queue, not from `exit_`, which is not raised here. The
  // join must follow, because destroying a std::thread that is still joinable terminates the
  // program.
  ~RunningWorker() {
    files_.Close();
    wg_.Wait();
    thread_.join();
  }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;

  // Relies on the script making exactly one update per file: a second one would stay in the queue
  // and be taken as the answer to the next file. EXPECT is used because ASSERT cannot return from
  // a function with a result.
  api::FileTransferStatistic Process(const api::FileTransferStatistic& file) {
    api::FileTransferStatistic update;
    EXPECT_EQ(pipeline::QueueResult::kOk, files_.Put(file));
    EXPECT_EQ(pipeline::QueueResult::kOk,
              updates_.Take(&update, nullptr, Queue::Clock::now() + kPatience));
    return update;
  }

 private:
  // The worker holds pointers to the four members above it, so they are declared first and
  // destroyed after it.
  Queue files_;
  Queue updates_;
  pipeline::WaitGroup wg_;
  pipeline::Event exit_;
  LuaWorker worker_;
  std::thread thread_;
};

using testsupport::OpenDescriptors;

std::string ExampleScript(const char* name) {
  return (std::filesystem::path(VALIDATOR_SOURCE_DIR) / "examples" / "scripts" / name).string();
}

TEST(DatabaseScriptTest, RecordSqliteExampleRecordsEveryVerdict) {
  TempDir dir;
  const std::string db_path = (dir.path() / "verdicts.db").string();
  // Set before the worker's thread starts and removed after it is joined, since changing the
  // environment while another thread reads it is a data race. The final 1 replaces a value
  // inherited from the shell.
  ASSERT_EQ(0, setenv("VALIDATOR_VERDICT_DB", db_path.c_str(), 1));

  api::FileTransferStatistic plain = ListedFile("f1");
  plain.Path = dir.Write("plain.bin", std::string(3000000, 'x'));
  api::FileTransferStatistic quoted = ListedFile("f2");
  // Put into the SQL without quoting, the apostrophe would end the string literal and the rest
  // would run as statements. The query further down finds the table with this path intact, which
  // shows that the name was stored as data.
  quoted.Path = dir.Write("it's \"quoted\"; DROP TABLE verdicts; --.bin", "abc");
  api::FileTransferStatistic missing = ListedFile("f3");
  // This file is not created, so the script's open fails; the run must still record a row, with
  // status "error".
  missing.Path = (dir.path() / "missing.bin").string();
  {
    // The block ends the worker and joins its thread before the test touches the environment again
    // and reads the database itself.
    RunningWorker worker(ExampleScript("record-sqlite.lua"));
    api::FileTransferStatistic got = worker.Process(plain);
    EXPECT_EQ("valid", got.Status);
    EXPECT_EQ(3000000, got.BytesProcessed);
    got = worker.Process(quoted);
    EXPECT_EQ("valid", got.Status);
    EXPECT_EQ(3, got.BytesProcessed);
    got = worker.Process(missing);
    EXPECT_EQ("error", got.Status);
    EXPECT_EQ(0, got.BytesProcessed);
    EXPECT_EQ(
        "VALIDATION FAILED: cannot open file: " + missing.Path + ": No such file or directory",
        got.ErrorDescription);
  }
  unsetenv("VALIDATOR_VERDICT_DB");

  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_stmt* stmt = nullptr;
  // Rowid order is the order of insertion, and files are processed one at a time, so row i belongs
  // to file i. The loop below reads the five columns in the order selected here.
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                          "SELECT file_id, session, path, status, checked_at "
                                          "FROM verdicts ORDER BY rowid",
                                          -1, &stmt, nullptr));
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < 5; ++i) {
      // SQLite owns this text only until the next step or finalize, so it is copied into the row
      // at once.
      row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  // Guards the indexing below: the arrays of files and statuses have three entries each.
  ASSERT_EQ(3u, rows.size());
  const api::FileTransferStatistic* files[] = {&plain, &quoted, &missing};
  const char* statuses[] = {"valid", "valid", "error"};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(files[i]->FileId);
    EXPECT_EQ(files[i]->FileId, rows[i][0]);
    EXPECT_EQ(files[i]->SessionUuid, rows[i][1]);
    EXPECT_EQ(files[i]->Path, rows[i][2]);
    EXPECT_EQ(statuses[i], rows[i][3]);
    // The time of the run is not known, so only the shape is checked: a UTC time to the second,
    // ending in Z.
    EXPECT_TRUE(std::regex_match(rows[i][4], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << rows[i][4];
  }
}

// A script that opens a connection for every file and never closes it. (The
// modules' own tests drop 10,000 clients in one state; here the worker's
// per-file garbage paces the collector as well.)
void ExpectBoundedDescriptors(const std::string& script_text, int files) {
  testsupport::LogCapture log;  // keeps the updates' log lines out of the test output
  TempDir dir;
  RunningWorker worker(dir.Write("leak.lua", script_text));
  // The first run loads the modules and opens what stays open.
  ASSERT_EQ("ok", worker.Process(ListedFile("warm-up")).Status);
  // Taken after the warm-up run, so that descriptors which stay open for the worker's whole life
  // do not count as leaked.
  const size_t baseline = OpenDescriptors();
  size_t most = baseline;
  for (int i = 0; i < files; ++i) {
    api::FileTransferStatistic got = worker.Process(ListedFile("f" + std::to_string(i)));
    ASSERT_EQ("ok", got.Status) << got.ErrorDescription;
    // The peak is kept, not the last count, because the collector frees clients in waves. With
    // 3000 files this samples at i = 0, 100, ... 2900, which is 30 times.
    if (i % 100 == 0) most = std::max(most, OpenDescriptors());
  }
  // Forgotten clients may pile up until a collection, so the bound allows for the handle limit and
  // 16 more. Were nothing collected, one descriptor per file would add 2901 by the sample at i =
  // 2900.
  EXPECT_LE(most, baseline + luamods::kMinHandleLimit + 16);
}

// The client is a local, so it is unreachable once the run ends and only the collector can close
// it. The database is a real file because an in-memory one would hold no descriptor to count. The
// path is pasted into a single-quoted Lua string, so it must contain no quote or backslash.
TEST(DatabaseScriptTest, ForgottenSqliteClientsDoNotLeakDescriptors) {
  TempDir dir;
  const std::string db_path = (dir.path() / "leak.db").string();
  ExpectBoundedDescriptors(R"(
    local sqlite3 = require('sqlite3')
    local c = sqlite3.new()
    assert(c:open(')" + db_path +
                               R"('))
    c:query('SELECT 1')
    update_status('ok', 0))",
                           3000);
}

class MysqlScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty `server_` means that the environment names no server. That is a failure where the
    // server is required and a skip elsewhere; either way the test body does not run.
    if (!server_) {
      if (testsupport::MysqlServerRequired()) FAIL() << testsupport::kNoMysqlServer;
      GTEST_SKIP() << testsupport::kNoMysqlServer;
    }
  }
  std::optional<testsupport::MysqlServer> server_ = testsupport::MysqlServerFromEnv();
};

// Put in front of both MySQL scripts, it leaves an open `db` for the code appended to it. The
// settings are read with os.getenv inside Lua, so a password needs no quoting. A failed connect
// ends the run with status 'error' and the reason, which the tests print.
constexpr char kConnectLua[] = R"(
  local mysql = require('mysql')
  local db = mysql.new()
  db:set_timeout(10000)
  local ok, err = db:connect{
    path = os.getenv('VALIDATOR_TEST_MYSQL_SOCKET'),
    user = os.getenv('VALIDATOR_TEST_MYSQL_USER'),
    password = os.getenv('VALIDATOR_TEST_MYSQL_PASSWORD'),
    database = os.getenv('VALIDATOR_TEST_MYSQL_DB'),
  }
  if not ok then update_status('error', 0, err) return end
)";

TEST_F(MysqlScriptTest, KeepaliveCarriesTheConnectionButNotTheSessionFromFileToFile) {
  // Each run records env.Path in a temporary table: after set_keepalive the
  // next run gets the same connection (its id) but a fresh session, so the
  // table holds only that run's row.
  TempDir dir;
  // `previous_id` is a global, so it outlives the run and lets the next one compare connection
  // ids. The row count `n` is passed as the second argument of update_status and arrives as
  // BytesProcessed. If the session survived, the second run would find the old table, add its row
  // and report 2.
  RunningWorker worker(dir.Write("keepalive.lua", std::string(kConnectLua) + R"lua(
    local id = db:query('SELECT CONNECTION_ID() AS id')[1].id
    db:query('CREATE TEMPORARY TABLE IF NOT EXISTS seen (id SERIAL, path TEXT)')
    local _, err = db:query("INSERT INTO seen (path) VALUES ('" .. mysql.escape(env.Path) .. "')")
    if err then update_status('error', 0, err) return end
    local n = db:query('SELECT COUNT(*) AS n FROM seen')[1].n
    local last = db:query('SELECT path FROM seen ORDER BY id DESC LIMIT 1')[1].path
    if last ~= env.Path then update_status('error', 0, 'stored ' .. last) return end
    local same = previous_id == nil or previous_id == id
    previous_id = id
    db:set_keepalive()
    update_status(same and 'ok' or 'error', n, 'connection ' .. tostring(id)))lua"));
  // The second and third paths hold the characters that break an unescaped SQL literal: both
  // quotes, a backslash and a newline. The script reads the path back and compares it, so wrong
  // escaping shows as a changed value.
  const char* paths[] = {"/data/a.bin", "/data/it's \"b\"\\.bin", "/data/c\n.bin"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    api::FileTransferStatistic file = ListedFile("f");
    file.Path = path;
    api::FileTransferStatistic got = worker.Process(file);
    EXPECT_EQ("ok", got.Status) << got.ErrorDescription;
    EXPECT_EQ(1, got.BytesProcessed);
  }
}

TEST_F(MysqlScriptTest, ForgottenClientsDoNotLeakDescriptors) {
  // The script neither closes the client nor calls set_keepalive, so each run leaves one live
  // connection for the collector to end.
  ExpectBoundedDescriptors(std::string(kConnectLua) + "update_status('ok', 0)", 3000);
}

}  // namespace
}  // namespace luaworker
