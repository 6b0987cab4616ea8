/*
 * Runs real workers on small Lua scripts and checks the records they queue, the lines they log and
 * the metrics they count. Most tests use a Worker fixture: feed listed files, stop or join it,
 * then read what is left on the update queue. The memory and metrics tests instead fill and close
 * a queue first and call Start on the test thread, which returns once that queue is drained.
 * Expected records depend on order, because one worker handles its files one after another and
 * queues a script's own updates before any error record.
 */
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
using testsupport::Worker;
using testsupport::kPatience;
using Queue = pipeline::BoundedQueue<api::FileTransferStatistic>;

class LuaWorkerTest : public testsupport::ScriptTest {};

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
    // Comparing whole records shows that a failure changes no field but ErrorDescription.
    api::FileTransferStatistic expected = files[i];  // as listed, status included
    expected.ErrorDescription = want;
    EXPECT_EQ(expected, got[i]);
  }
  // The message carries the path, so it picks out the one failure of file b among the three.
  std::vector<nlohmann::json> errors = log.WithMessage(
      "Lua Processing failed on \"/data/b.bin\" - \"<string>:2: unexpected symbol "
      "near '='\"");
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("error", errors[0]["level"]);
}

TEST_F(LuaWorkerTest, LogLinesOfAWorkerLife) {
  LogCapture log;
  {
    // The inner scope ends the worker before the log is read, so that its stopping line is among
    // the entries. The last argument is the worker's ID, the 7 in the messages.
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

// The script's own update stays queued when the run fails later. The failure record still says
// \"to_be_validated\", the listed status, not the \"validating\" that the script sent.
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
  // Records come in pairs, one pair for each file: for i = 1, got[2] is the progress of b and
  // got[3] its failure.
  for (int i = 0; i < 2; ++i) {
    std::string id = i == 0 ? "a" : "b";
    EXPECT_EQ("validating", got[2 * i].Status);
    EXPECT_EQ(id, got[2 * i].FileId);
    EXPECT_EQ("to_be_validated", got[2 * i + 1].Status);
    EXPECT_EQ(id, got[2 * i + 1].FileId);
    const std::string& d = got[2 * i + 1].ErrorDescription;
    // rfind with position 0 can match at the start alone, so this is a prefix test. Unlike the
    // syntax error above, a runtime error brings a stack traceback, whose text is not compared in
    // full.
    EXPECT_EQ(0u, d.rfind("Lua error: [<string>:3: attempt to index local 't' (a nil value)\n"
                          "stack traceback:\n",
                          0))
        << d;
    EXPECT_NE(std::string::npos, d.find("<string>:3: in main chunk")) << d;
    // The closing bracket comes from the worker's \"Lua error: [{}]\" format, so the traceback was
    // not cut off.
    EXPECT_EQ(']', d.back());
  }
}

TEST_F(LuaWorkerTest, BadInputFromTheScriptFailsOnlyThatFile) {
  struct Case {
    const char* name;
    const char* script;
  };
  // Each script fails for file a and must then work for file b in the same worker. The recursion
  // is written `1 + f()` on purpose: a plain `return f()` is a tail call in Lua, which uses no
  // stack and would loop forever. The two bare error calls raise values that are not strings, and
  // a description must still come out.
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
    // One record for each file: a gets the failure alone, since its script stops before
    // update_status succeeds.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("a", got[0].FileId);
    EXPECT_EQ("to_be_validated", got[0].Status);
    EXPECT_EQ(0u, got[0].ErrorDescription.rfind("Lua error: [", 0)) << got[0].ErrorDescription;
    EXPECT_EQ("b", got[1].FileId);
    EXPECT_EQ("ok", got[1].Status);
  }
}

// Both workers run the same script file, yet each counts from 1: globals last from file to file
// within a state and are not shared between workers.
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

// If the second run kept the empty environment set by the first, tostring and update_status would
// be nil there and b would get an error record instead of \"nil nil\".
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
  // Waiting for this record proves that the script was loaded before the text is written anew
  // below.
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
  // Watches the queue's size instead of taking the record, because a take would free the slot and
  // let the run finish before the signal is raised. The deadline keeps a broken worker from
  // hanging the test here.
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
  // Of the three files, a was run, b was dropped and c was never taken.
  EXPECT_EQ(1u, w.files().size());
}

// The signal is raised before the file is fed, so the outcome is the same whether the worker is
// already waiting or has yet to start. Without a record to wake it, Join would not return.
TEST_F(LuaWorkerTest, ExitSignalIsSeenOnlyAfterATake) {
  Worker w(Script("update_status('ran', 0)"));
  w.exit_signal().Raise();
  // Waiting on an empty queue, the worker stops when a record arrives; the
  // record is not processed.
  w.Feed(ListedFile("a"));
  w.Join();
  EXPECT_TRUE(w.Rest().empty());
}

// Closing the queue does not discard what it holds: both files are still run before the worker
// sees the end.
TEST_F(LuaWorkerTest, ClosedQueueIsDrainedThenTheWorkerStops) {
  Worker w(Script("update_status('ok', 0)"));
  w.Feed(ListedFile("a"));
  w.Feed(ListedFile("b"));
  w.files().Close();
  w.Join();
  EXPECT_EQ(2u, w.Rest().size());
}

TEST_F(LuaWorkerTest, UnreadableScriptEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters where threads are in use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An empty work queue: the worker ends the process before taking anything.
  EXPECT_EXIT(
      {
        Worker w("/nonexistent-dir/missing.lua");
        w.Join();
      },
      ::testing::ExitedWithCode(1),
      "level=fatal msg=\"Error: open /nonexistent-dir/missing.lua: No such file or directory\"");
  // A directory can be opened but not read, so this reaches the read error rather than the open
  // error above.
  EXPECT_EXIT(
      {
        Worker w("/");
        w.Join();
      },
      ::testing::ExitedWithCode(1), "Error: read /: Is a directory");
}

// Each file leaks eight strings of just over 1 MiB into a global. Seven files hold about 56 MiB
// and an eighth would need more than 64, so a state fails by its eighth file at the latest. The
// file ID and index make each string different; Lua keeps one copy of equal strings, so identical
// ones would not add up.
TEST(LuaWorkerMemoryTest, ALeakingScriptEndsAtTheMemoryLimitAndTheWorkerGoesOnWithAFreshState) {
  TempDir dir;
  LogCapture log;
  Queue work(100);
  // Nothing takes updates while Start runs on this thread, so the queue must have room for a
  // record from each of the 50 files.
  Queue updates(100);
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    ids.push_back("f" + std::to_string(i));
    ASSERT_EQ(pipeline::QueueResult::kOk, work.Put(ListedFile(ids.back())));
  }
  // Must come before Start, which would otherwise wait for more files and never return.
  work.Close();
  LuaWorker worker;
  worker.ScriptPath = dir.Write(
      "leak.lua",
      "leaked = leaked or {}\n"
      "for i = 1, 8 do leaked[#leaked + 1] = string.rep('x', 1024 * 1024) .. env.FileId .. i end\n"
      "update_status('valid', 1)\n");
  worker.MemoryLimitMiB = 64;
  worker.Files = &work;
  worker.Updates = &updates;
  worker.Start();
  int valid = 0;
  int failed = 0;
  std::string other;
  for (api::FileTransferStatistic f; updates.TryTake(&f);) {
    if (f.Status == "valid") {
      ++valid;
    } else if (f.ErrorDescription == "Lua error: [not enough memory]") {
      ++failed;
    } else {
      other += f.Status + ": " + f.ErrorDescription + "\n";
    }
  }
  EXPECT_EQ("", other);
  // No file is lost when a state is replaced: the file that hit the limit gets its failure record
  // and the next one runs in the fresh state.
  EXPECT_EQ(50, valid + failed);
  EXPECT_GT(failed, 0);
  EXPECT_GT(valid, failed);  // each fresh state takes a few files before it is full
  auto warnings = log.WithMessage(
      "Lua worker 0 reached the script memory limit of 64 MiB (VALIDATOR_SCRIPT_MEMORY_MB); "
      "continuing with a fresh Lua state");
  // Each failed run costs exactly one state, hence one warning.
  EXPECT_EQ(static_cast<size_t>(failed), warnings.size());
}

}  // namespace
}  // namespace luaworker

namespace luaworker {
namespace {

// A run counts as one without a verdict when the script gave its file no
// status but progress; a failed run gets the worker's error record, a verdict.
TEST(LuaWorkerMetricsTest, RunsWithoutAFinalStatusAreCounted) {
  // `without` is the count expected from one run. Two files are run in each case, so \"progress
  // only\" must bring the counter to 2.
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
    // The files belong to server 1, so the counter of server 0 must not move.
    EXPECT_EQ(0u, m.server(0).runs_without_verdict.load());
    EXPECT_NE(0, m.server(1).last_run_end_steady_ns.load());
    // The end of a run is noted in every case, but the time of the last run with a verdict stays 0
    // when neither run gave one.
    EXPECT_EQ(c.without == 0, m.server(1).last_verdict_run_steady_ns.load() != 0);
  }
}

}  // namespace
}  // namespace luaworker
