// The stop of script runs (luamods/script_stop.h) in real workers: a runaway
// run ends after the grace with no record for its file, whatever it does to
// catch the error or to reach the stop's state; every wait that a script can
// enter ends at the stop (16 workers, each blocked in a different kind of
// wait on a peer that never answers); a script's own hooks keep working
// beside the stop's. The stop as scripts see it end to end (the daemon, its
// signals): tests/e2e/test_stop.py and test_stop_waits.py.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "luaworker/lua_worker.h"
#include "luaworker/testsupport/worker_fixtures.h"

namespace luaworker {
namespace {

using testsupport::ListedFile;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::Worker;
using testsupport::kPatience;
using Queue = pipeline::BoundedQueue<api::FileTransferStatistic>;

class ScriptStopTest : public testsupport::ScriptTest {};

TEST_F(ScriptStopTest, RunawayRunIsInterruptedAfterTheGraceAndTheFileGetsNoRecord) {
  const std::vector<std::pair<std::string, std::string>> loops = {
      {"a plain loop", "while true do end"},
      {"a loop that catches errors", "while true do pcall(function() while true do end end) end"},
      {"a loop in a coroutine", "coroutine.wrap(function() while true do end end)()"},
      {"a loop in an error handler",
       "xpcall(function() error('x') end, function() while true do end end)"},
      // The stop's state is out of the scripts' reach: clearing what the
      // registry shows them does not switch it off.
      {"a loop after clearing the registry's entries",
       "local r = debug.getregistry()\n"
       "for k, v in pairs(r) do if type(k) ~= 'string' or type(v) ~= 'table' then r[k] = nil end end\n"
       "while true do end"},
  };
  const auto grace = std::chrono::milliseconds(300);
  for (const auto& [name, loop] : loops) {
    SCOPED_TRACE(name);
    LogCapture log;
    Worker w(Script("update_status('started', 0)\n" + loop + "\nupdate_status('after', 0)\n"), 100,
             100, 0, grace);
    w.Feed(ListedFile("a"));
    w.Feed(ListedFile("b"));
    EXPECT_EQ("started", w.Next().Status);
    const auto raised = std::chrono::steady_clock::now();
    w.exit_signal().Raise();
    w.Join();
    EXPECT_GE(std::chrono::steady_clock::now() - raised, grace);
    EXPECT_TRUE(w.Rest().empty());  // no failure record, and "b" was dropped
    std::vector<nlohmann::json> warnings =
        log.WithMessage("Validation script interrupted at stop; no status sent for the file");
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ("warning", warnings[0]["level"]);
    EXPECT_EQ("a", warnings[0]["FileId"]);
    EXPECT_TRUE(log.WithMessage("Lua worker 0 stopping").size() == 1);
  }
}

TEST_F(ScriptStopTest, RunsAreNotInterruptedWithoutAStop) {
  // Well past the grace, without the exit signal: the run completes.
  Worker w(Script("local t = os.clock()\nwhile os.clock() - t < 0.3 do end\n"
                  "update_status('done', 0)\n"),
           100, 100, 0, std::chrono::milliseconds(1));
  w.Feed(ListedFile("a"));
  EXPECT_EQ("done", w.Next().Status);
}

// A connected client whose peer (a listening socket in the same script)
// never answers.
constexpr char kSilentPeer[] = R"(
local socket = require("socket")
local function silent_peer()
  local server = assert(socket.bind("127.0.0.1", 0))
  local _, port = server:getsockname()
  local c = assert(socket.connect("127.0.0.1", port))
  return c, server, port
end
)";

struct Wait {
  const char* name;
  std::string code;  // runs after update_status("started", 0)
};

std::vector<Wait> Waits(const std::string& dir) {
  std::vector<Wait> waits = {
      {"socket.sleep", "socket.sleep(600)"},
      {"socket.select", "socket.select(nil, nil, 600)"},
      {"receive a line", "local c = silent_peer() c:receive()"},
      {"receive *a with a time-out", "local c = silent_peer() c:settimeout(600) c:receive('*a')"},
      {"receive a count in pcall",
       "local c = silent_peer() while true do pcall(c.receive, c, 10) end"},
      {"socket.http",
       "local s, _, port = silent_peer() require('socket.http').request("
       "'http://127.0.0.1:' .. port .. '/')"},
      {"an endless SQLite query",
       "local db = require('sqlite3').new() db:open(':memory:') db:query('WITH RECURSIVE "
       "c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c')"},
      {"an SQLite busy wait",
       "local sqlite3 = require('sqlite3') local path = '" + dir +
           "/busy-' .. env.FileId .. '.db'\n"
           "local a = sqlite3.new() a:open(path) a:query('CREATE TABLE IF NOT EXISTS t(x)')\n"
           "a:query('BEGIN EXCLUSIVE') a:query('INSERT INTO t VALUES (1)')\n"
           "local b = sqlite3.new() b:set_timeout(1e300) b:open(path) b:query('SELECT * FROM t')"},
      {"debug.sethook() then a loop", "debug.sethook() while true do end"},
      {"an own count hook", "debug.sethook(function() end, '', 100) while true do end"},
      {"an own line hook", "debug.sethook(function() end, 'l') while true do end"},
      {"an own hook on a coroutine",
       "local co = coroutine.create(function() while true do end end)\n"
       "debug.sethook(co, function() end, 'c') coroutine.resume(co)"},
      {"a sleep in a coroutine", "coroutine.wrap(function() socket.sleep(600) end)()"},
      {"a plain loop", "while true do end"},
      {"a clamd scan waiting for its answer",
       "local _, _, port = silent_peer() local clamd = require('clamd') clamd.TIMEOUT = 600\n"
       "update_status = function() end -- no progress records\n"
       "local path = '" + dir + "/scan-' .. env.FileId\n"
       "local f = assert(io.open(path, 'wb')) f:write('data') f:close()\n"
       "clamd.open('tcp://127.0.0.1:' .. port):scan(assert(io.open(path, 'rb')))"},
      {"a clamd scan sending into a full socket",
       "local _, _, port = silent_peer() local clamd = require('clamd') clamd.TIMEOUT = 600\n"
       "update_status = function() end\n"
       "clamd.open('tcp://127.0.0.1:' .. port):scan({ read = function(_, n) "
       "return string.rep('x', n) end })"},
      {"a clamd ping", "local _, _, port = silent_peer() local clamd = require('clamd')\n"
                       "clamd.open('tcp://127.0.0.1:' .. port, 600):ping()"},
  };
  if (const char* host = std::getenv("VALIDATOR_TEST_MYSQL_HOST")) {
    std::string connect = std::string("local m = require('mysql').new() assert(m:connect({host='") +
                          host + "', port=" + std::getenv("VALIDATOR_TEST_MYSQL_PORT") +
                          ", user='" + std::getenv("VALIDATOR_TEST_MYSQL_USER") + "', password='" +
                          std::getenv("VALIDATOR_TEST_MYSQL_PASSWORD") + "', database='" +
                          std::getenv("VALIDATOR_TEST_MYSQL_DB") + "'}))\n";
    waits.push_back({"MariaDB SELECT SLEEP", connect + "m:query('SELECT SLEEP(600)')"});
  }
  while (waits.size() < 16) waits.push_back(waits[waits.size() % 3]);
  return waits;
}

TEST_F(ScriptStopTest, EveryKindOfWaitEndsAfterTheGraceWithoutARecord) {
  TempDir dir;
  const std::vector<Wait> waits = Waits(dir.path().string());
  const auto grace = std::chrono::milliseconds(500);
  LogCapture log;
  pipeline::Event stop;
  Queue files(100);
  Queue updates(100);
  pipeline::WaitGroup running;
  std::vector<std::unique_ptr<LuaWorker>> workers;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < waits.size(); ++i) {
    auto w = std::make_unique<LuaWorker>();
    w->WorkerID = static_cast<int64_t>(i);
    w->ScriptPath = dir.Write("script" + std::to_string(i) + ".lua",
                              std::string(kSilentPeer) + "update_status('started', 0)\n" +
                                  waits[i].code + "\nupdate_status('after', 0)\n");
    w->StopGrace = grace;
    w->Running = &running;
    w->ExitSignal = &stop;
    w->Files = &files;
    w->Updates = &updates;
    running.Add(1);
    workers.push_back(std::move(w));
  }
  // One file per worker: each takes one and blocks in its wait, so that no
  // worker takes a second file.
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_EQ(pipeline::QueueResult::kOk, files.Put(ListedFile("f" + std::to_string(i))));
  }
  for (auto& w : workers) threads.emplace_back(&LuaWorker::Start, w.get());
  for (size_t i = 0; i < waits.size(); ++i) {
    api::FileTransferStatistic f;
    ASSERT_EQ(pipeline::QueueResult::kOk,
              updates.Take(&f, nullptr, Queue::Clock::now() + kPatience));
    EXPECT_EQ("started", f.Status);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into their waits
  const auto raised = std::chrono::steady_clock::now();
  stop.Raise();
  files.Close();
  running.Wait();
  const auto took = std::chrono::steady_clock::now() - raised;
  for (auto& t : threads) t.join();
  EXPECT_GE(took, grace);
  // Each wait looks at the stop at least once a second (curl's progress
  // callback is the slowest); generous for a busy machine, far from the
  // waits' own 600 s (and socket.http's 15 s).
  EXPECT_LT(took, grace + std::chrono::seconds(6));
  api::FileTransferStatistic f;
  EXPECT_FALSE(updates.TryTake(&f)) << f.Status << " " << f.ErrorDescription;
  auto warnings =
      log.WithMessage("Validation script interrupted at stop; no status sent for the file");
  EXPECT_EQ(waits.size(), warnings.size());
  EXPECT_FALSE(log.Has("Lua Processing failed"));
}

TEST_F(ScriptStopTest, DebugGethookShowsTheScriptsOwnHook) {
  TempDir dir;
  auto sent = testsupport::RunWorker(
      dir.Write("s.lua",
                "local function h() end\n"
                "debug.sethook(h, 'l', 7)\n"
                "local f, mask, count = debug.gethook()\n"
                "update_status(tostring(f == h) .. ' ' .. mask .. ' ' .. count, 0)\n"
                "debug.sethook()\n"
                "update_status(tostring(debug.gethook()), 0)\n"),
      {ListedFile("a")});
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("true l 7", sent[0].Status);
  EXPECT_EQ("nil", sent[1].Status);
}

TEST_F(ScriptStopTest, AScriptsCountHookStillRunsAtItsCount) {
  TempDir dir;
  auto sent = testsupport::RunWorker(
      dir.Write("s.lua",
                "local n = 0\n"
                "debug.sethook(function() n = n + 1 end, '', 1000)\n"
                "for i = 1, 100000 do end\n"
                "debug.sethook()\n"
                "update_status(n > 50 and n < 500 and 'ok' or tostring(n), 0)\n"),
      {ListedFile("a")});
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("ok", sent[0].Status);
}

}  // namespace
}  // namespace luaworker
