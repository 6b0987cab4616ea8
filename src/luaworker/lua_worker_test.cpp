#include "luaworker/lua_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "luaworker/testsupport/worker_fixtures.h"
#include "metrics/metrics.h"

namespace luaworker {
namespace {

using testsupport::ListedFile;
using testsupport::LogCapture;
using testsupport::TempDir;
using Queue = pipeline::BoundedQueue<api::FileTransferStatistic>;

constexpr auto kPatience = std::chrono::seconds(30);

// One worker on its own thread with queues of its own.
class Worker {
 public:
  Worker(const std::string& script_path, size_t files = 100, size_t updates = 100, int64_t id = 0,
         std::chrono::milliseconds stop_grace = std::chrono::seconds(5))
      : files_(files), updates_(updates) {
    worker_.WorkerID = id;
    worker_.ScriptPath = script_path;
    worker_.StopGrace = stop_grace;
    worker_.Running = &wg_;
    worker_.ExitSignal = &exit_;
    worker_.Files = &files_;
    worker_.Updates = &updates_;
    wg_.Add(1);
    thread_ = std::thread([this] {
      worker_.Start();
      std::lock_guard<std::mutex> lock(mu_);
      returned_ = true;
      cv_.notify_all();
    });
  }
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Feed(const api::FileTransferStatistic& f) {
    ASSERT_EQ(pipeline::QueueResult::kOk, files_.Put(f));
  }
  // Closes the work queue and waits until the worker has stopped.
  void Stop() {
    files_.Close();
    Join();
  }
  // Waits until the worker has stopped by itself; a worker that does not stop
  // in time fails the test and is then stopped by closing its queues.
  void Join() {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [this] { return returned_; })) {
      ADD_FAILURE() << "the worker did not stop";
      files_.Close();
      updates_.Close();
    }
    lock.unlock();
    wg_.Wait();
    thread_.join();
  }
  // The next update record, waiting for it.
  api::FileTransferStatistic Next() {
    api::FileTransferStatistic f;
    EXPECT_EQ(pipeline::QueueResult::kOk,
              updates_.Take(&f, nullptr, Queue::Clock::now() + kPatience));
    return f;
  }
  // Every update record queued so far, without waiting.
  std::vector<api::FileTransferStatistic> Rest() {
    std::vector<api::FileTransferStatistic> out;
    api::FileTransferStatistic f;
    while (updates_.TryTake(&f)) out.push_back(f);
    return out;
  }

  Queue& files() { return files_; }
  Queue& updates() { return updates_; }
  pipeline::Event& exit_signal() { return exit_; }

 private:
  Queue files_;
  Queue updates_;
  pipeline::WaitGroup wg_;
  pipeline::Event exit_;
  LuaWorker worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool returned_ = false;  // guarded by mu_
  std::thread thread_;
};

class LuaWorkerTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& text) { return dir_.Write("validate.lua", text); }
  TempDir dir_;
};

TEST_F(LuaWorkerTest, SyntaxErrorGivesEveryFileAFailureRecord) {
  LogCapture log;
  Worker w(Script("update_status('ok', 0)\nlocal x = = 1\n"));
  std::vector<api::FileTransferStatistic> files = {ListedFile("a", 0), ListedFile("b", 3),
                                                   ListedFile("c", 1)};
  for (const auto& f : files) w.Feed(f);
  w.Stop();
  std::vector<api::FileTransferStatistic> got = w.Rest();
  ASSERT_EQ(3u, got.size());
  const std::string want = "Lua error: [<string>:2: unexpected symbol near '=']";
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].FileId);
    api::FileTransferStatistic expected = files[i];  // as listed, status included
    expected.ErrorDescription = want;
    EXPECT_EQ(expected, got[i]);
  }
  std::vector<nlohmann::json> errors = log.WithMessage(
      "Lua Processing failed on \"/data/b.bin\" - \"<string>:2: unexpected symbol "
      "near '='\"");
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("error", errors[0]["level"]);
}

TEST_F(LuaWorkerTest, LogLinesOfAWorkerLife) {
  LogCapture log;
  {
    Worker w(Script("kqlog('hello')"), 10, 10, 7);
    w.Feed(ListedFile("a", 4));
  }
  std::vector<nlohmann::json> entries = log.Entries();
  std::vector<std::string> messages;
  for (const auto& e : entries) messages.push_back(e["msg"]);
  EXPECT_EQ((std::vector<std::string>{"Lua worker 7 starting", "Starting LUA Validation Script",
                                      "hello", "Lua worker 7 stopping"}),
            messages);
  EXPECT_EQ("debug", entries[0]["level"]);
  EXPECT_EQ("info", entries[1]["level"]);
  EXPECT_EQ("session-a", entries[1]["SessionUuid"]);
  EXPECT_EQ("/data/a.bin", entries[1]["Path"]);
  EXPECT_EQ("a", entries[1]["FileId"]);
  EXPECT_EQ(4, entries[1]["ServerId"]);
  EXPECT_EQ("debug", entries[3]["level"]);
}

TEST_F(LuaWorkerTest, RuntimeErrorAfterAnUpdateGivesTwoRecordsInOrder) {
  Worker w(
      Script("update_status('validating', 1048576)\n"
             "local t = nil\n"
             "t.x = 1\n"));
  w.Feed(ListedFile("a"));
  w.Feed(ListedFile("b"));
  w.Stop();
  std::vector<api::FileTransferStatistic> got = w.Rest();
  ASSERT_EQ(4u, got.size());
  for (int i = 0; i < 2; ++i) {
    std::string id = i == 0 ? "a" : "b";
    EXPECT_EQ("validating", got[2 * i].Status);
    EXPECT_EQ(id, got[2 * i].FileId);
    EXPECT_EQ("to_be_validated", got[2 * i + 1].Status);
    EXPECT_EQ(id, got[2 * i + 1].FileId);
    const std::string& d = got[2 * i + 1].ErrorDescription;
    EXPECT_EQ(0u, d.rfind("Lua error: [<string>:3: attempt to index local 't' (a nil value)\n"
                          "stack traceback:\n",
                          0))
        << d;
    EXPECT_NE(std::string::npos, d.find("<string>:3: in main chunk")) << d;
    EXPECT_EQ(']', d.back());
  }
}

TEST_F(LuaWorkerTest, BadInputFromTheScriptFailsOnlyThatFile) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"ServerId as text",
       "if env.FileId == 'a' then env.ServerId = '1' end\n"
       "update_status('ok', 1)"},
      {"error with a table", "if env.FileId == 'a' then error({}) end\nupdate_status('ok', 1)"},
      {"error with nil", "if env.FileId == 'a' then error() end\nupdate_status('ok', 1)"},
      {"endless recursion",
       "local function f() return 1 + f() end\n"
       "if env.FileId == 'a' then f() end\nupdate_status('ok', 1)"},
      {"huge kqlog message",
       "if env.FileId == 'a' then kqlog(string.rep('x', 8 * 1048576)) "
       "error('after log') end\nupdate_status('ok', 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Worker w(Script(c.script));
    w.Feed(ListedFile("a"));
    w.Feed(ListedFile("b"));
    w.Stop();
    std::vector<api::FileTransferStatistic> got = w.Rest();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("a", got[0].FileId);
    EXPECT_EQ("to_be_validated", got[0].Status);
    EXPECT_EQ(0u, got[0].ErrorDescription.rfind("Lua error: [", 0)) << got[0].ErrorDescription;
    EXPECT_EQ("b", got[1].FileId);
    EXPECT_EQ("ok", got[1].Status);
  }
}

TEST_F(LuaWorkerTest, GlobalsPersistPerWorker) {
  std::string script = Script(
      "count = (count or 0) + 1\n"
      "update_status('run ' .. count, count)\n");
  Worker one(script);
  Worker two(script);
  for (const char* id : {"a", "b", "c"}) one.Feed(ListedFile(id));
  for (const char* id : {"d", "e"}) two.Feed(ListedFile(id));
  one.Stop();
  two.Stop();
  std::vector<std::string> first, second;
  for (const auto& f : one.Rest()) first.push_back(f.FileId + ":" + f.Status);
  for (const auto& f : two.Rest()) second.push_back(f.FileId + ":" + f.Status);
  EXPECT_EQ((std::vector<std::string>{"a:run 1", "b:run 2", "c:run 3"}), first);
  EXPECT_EQ((std::vector<std::string>{"d:run 1", "e:run 2"}), second);
}

TEST_F(LuaWorkerTest, EnvIsNewForEveryFileAndEachRunStartsInTheGlobals) {
  // The first run leaves a mark in its env table and moves its own function
  // to another environment; neither may reach the next run.
  Worker w(
      Script("update_status(tostring(env.Mark) .. ' ' .. tostring(moved), 0)\n"
             "env.Mark = 'left over'\n"
             "setfenv(1, {})\n"
             "moved = true\n"));
  w.Feed(ListedFile("a"));
  w.Feed(ListedFile("b"));
  w.Stop();
  std::vector<api::FileTransferStatistic> got = w.Rest();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("nil nil", got[0].Status);
  EXPECT_EQ("b", got[1].FileId);
  EXPECT_EQ("nil nil", got[1].Status);
}

TEST_F(LuaWorkerTest, ScriptIsReadOnceAtStart) {
  std::string path = Script("update_status('first version', 0)");
  Worker w(path);
  w.Feed(ListedFile("a"));
  EXPECT_EQ("first version", w.Next().Status);
  Script("update_status('second version', 0)");
  w.Feed(ListedFile("b"));
  EXPECT_EQ("first version", w.Next().Status);
}

TEST_F(LuaWorkerTest, ExitSignalDuringARunTakesOneMoreRecordAndDropsIt) {
  // The update queue holds one record, so the run blocks in its second
  // update_status until the test takes the first.
  Worker w(Script("update_status('first', 1)\nupdate_status('second', 2)\n"), 10, 1);
  for (const char* id : {"a", "b", "c"}) w.Feed(ListedFile(id));
  // Once "first" is queued, the run of "a" cannot end before the test takes
  // it: raise the signal while that run is surely in progress.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (w.updates().size() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  w.exit_signal().Raise();
  api::FileTransferStatistic f = w.Next();
  EXPECT_EQ("first", f.Status);
  EXPECT_EQ("a", f.FileId);
  f = w.Next();
  EXPECT_EQ("second", f.Status);  // the run in progress completes
  EXPECT_EQ("a", f.FileId);
  w.Join();                       // stops without the queue being closed
  EXPECT_TRUE(w.Rest().empty());  // "b" was taken and dropped
  EXPECT_EQ(1u, w.files().size());
}

TEST_F(LuaWorkerTest, RunawayRunIsInterruptedAfterTheGraceAndTheFileGetsNoRecord) {
  const std::vector<std::pair<std::string, std::string>> loops = {
      {"a plain loop", "while true do end"},
      {"a loop that catches errors", "while true do pcall(function() while true do end end) end"},
      {"a loop in a coroutine", "coroutine.wrap(function() while true do end end)()"},
      {"a loop in an error handler",
       "xpcall(function() error('x') end, function() while true do end end)"},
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

TEST_F(LuaWorkerTest, RunsAreNotInterruptedWithoutAStop) {
  // Well past the grace, without the exit signal: the run completes.
  Worker w(Script("local t = os.clock()\nwhile os.clock() - t < 0.3 do end\n"
                  "update_status('done', 0)\n"),
           100, 100, 0, std::chrono::milliseconds(1));
  w.Feed(ListedFile("a"));
  EXPECT_EQ("done", w.Next().Status);
}

TEST_F(LuaWorkerTest, ExitSignalIsSeenOnlyAfterATake) {
  Worker w(Script("update_status('ran', 0)"));
  w.exit_signal().Raise();
  // Waiting on an empty queue, the worker stops when a record arrives; the
  // record is not processed.
  w.Feed(ListedFile("a"));
  w.Join();
  EXPECT_TRUE(w.Rest().empty());
}

TEST_F(LuaWorkerTest, ClosedQueueIsDrainedThenTheWorkerStops) {
  Worker w(Script("update_status('ok', 0)"));
  w.Feed(ListedFile("a"));
  w.Feed(ListedFile("b"));
  w.files().Close();
  w.Join();
  EXPECT_EQ(2u, w.Rest().size());
}

TEST_F(LuaWorkerTest, UnreadableScriptEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An empty work queue: the worker ends the process before taking anything.
  EXPECT_EXIT(
      {
        Worker w("/nonexistent-dir/missing.lua");
        w.Join();
      },
      ::testing::ExitedWithCode(1),
      "level=fatal msg=\"Error: open /nonexistent-dir/missing.lua: No such file or directory\"");
  EXPECT_EXIT(
      {
        Worker w("/");
        w.Join();
      },
      ::testing::ExitedWithCode(1), "Error: read /: Is a directory");
}

}  // namespace
}  // namespace luaworker

namespace luaworker {
namespace {

// A run counts as one without a verdict when the script gave its file no
// status but progress; a failed run gets the worker's error record, a verdict.
TEST(LuaWorkerMetricsTest, RunsWithoutAFinalStatusAreCounted) {
  const struct {
    const char* name;
    const char* script;
    uint64_t without;
  } cases[] = {
      {"a verdict", "update_status('valid', 0)", 0},
      {"progress only", "update_status('validating', 5)", 1},
      {"nothing", "local x = 1", 1},
      {"progress then error", "update_status('validating', 1) update_status('error', 0, 'bad')", 0},
      {"a Lua error", "error('boom')", 0},
      {"progress then a Lua error", "update_status('validating', 1) error('boom')", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    metrics::Metrics m(2);
    pipeline::BoundedQueue<api::FileTransferStatistic> work(4);
    pipeline::BoundedQueue<api::FileTransferStatistic> updates(100);
    ASSERT_EQ(pipeline::QueueResult::kOk, work.Put(testsupport::ListedFile("a", 1)));
    ASSERT_EQ(pipeline::QueueResult::kOk, work.Put(testsupport::ListedFile("b", 1)));
    work.Close();
    LuaWorker worker;
    worker.ScriptPath = dir.Write("s.lua", c.script);
    worker.Files = &work;
    worker.Updates = &updates;
    worker.Metrics = &m;
    worker.Start();
    EXPECT_EQ(2 * c.without, m.server(1).runs_without_verdict.load());
    EXPECT_EQ(0u, m.server(0).runs_without_verdict.load());
    EXPECT_NE(0, m.server(1).last_run_end_steady_ns.load());
    EXPECT_EQ(c.without == 0, m.server(1).last_verdict_run_steady_ns.load() != 0);
  }
}

}  // namespace
}  // namespace luaworker
