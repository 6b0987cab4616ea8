// Test support for the script worker's tests: file records as a server lists
// them, and a worker run over a list of them.
//
// Thread-safety: used by one test thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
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

}  // namespace testsupport
