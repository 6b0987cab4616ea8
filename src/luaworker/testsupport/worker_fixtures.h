// Test support for the script worker's tests: file records as a server lists
// them, a worker run over a list of them, and a worker on a thread of its own.
//
// Thread-safety: used by one test thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/records.h"
#include "log/log.h"
#include "luaworker/lua_worker.h"
#include "pipeline/sync.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace api {
// Lets test failures show records as "&{...}" rather than as bytes.
inline void PrintTo(const FileTransferStatistic& f, std::ostream* os) { *os << RecordForLog(f); }
}  // namespace api

namespace testsupport {

// A test with a folder of its own for its script.
class ScriptTest : public ::testing::Test {
 protected:
  // Writes `text` as the script; returns its path.
  std::string Script(const std::string& text) { return dir_.Write("validate.lua", text); }
  TempDir dir_;
};

// How long a test waits for a worker before it fails.
inline constexpr auto kPatience = std::chrono::seconds(30);

// A record as a server lists it.
inline api::FileTransferStatistic ListedFile(const std::string& id, int64_t server_id = 1) {
  api::FileTransferStatistic f;
  f.BytesContiguous = 10;
  f.BytesWritten = 10;
  f.Size = 10;
  f.FileId = id;
  f.Path = "/data/" + id + ".bin";
  f.SessionUuid = "session-" + id;
  f.Status = "to_be_validated";
  f.ServerId = server_id;
  f.ServerName = "east";
  return f;
}

// Runs one script worker with the script at `script` over `files`, until it
// has taken them all; returns every record it sent, in order.
inline std::vector<api::FileTransferStatistic> RunWorker(
    const std::string& script, const std::vector<api::FileTransferStatistic>& files) {
  pipeline::BoundedQueue<api::FileTransferStatistic> work(files.size() + 1);
  pipeline::BoundedQueue<api::FileTransferStatistic> updates(1000);
  for (const auto& f : files) EXPECT_EQ(pipeline::QueueResult::kOk, work.Put(f));
  work.Close();
  luaworker::LuaWorker worker;
  worker.ScriptPath = script;
  worker.Files = &work;
  worker.Updates = &updates;
  worker.Start();  // returns once the closed queue is empty
  std::vector<api::FileTransferStatistic> sent;
  for (api::FileTransferStatistic got; updates.TryTake(&got);) sent.push_back(got);
  return sent;
}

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
              updates_.Take(&f, nullptr, pipeline::BoundedQueue<api::FileTransferStatistic>::Clock::now() + kPatience));
    return f;
  }
  // Every update record queued so far, without waiting.
  std::vector<api::FileTransferStatistic> Rest() {
    std::vector<api::FileTransferStatistic> out;
    api::FileTransferStatistic f;
    while (updates_.TryTake(&f)) out.push_back(f);
    return out;
  }

  pipeline::BoundedQueue<api::FileTransferStatistic>& files() { return files_; }
  pipeline::BoundedQueue<api::FileTransferStatistic>& updates() { return updates_; }
  pipeline::Event& exit_signal() { return exit_; }

 private:
  pipeline::BoundedQueue<api::FileTransferStatistic> files_;
  pipeline::BoundedQueue<api::FileTransferStatistic> updates_;
  pipeline::WaitGroup wg_;
  pipeline::Event exit_;
  luaworker::LuaWorker worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool returned_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace testsupport
