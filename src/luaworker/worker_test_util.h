// Test helpers for the script worker and the script host: a temporary
// directory, file records, and a capture of the process log as JSON lines.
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
#include "conf/config.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace api {
// Lets test failures show records as "&{...}" rather than as bytes.
inline void PrintTo(const FileTransferStatistic& f, std::ostream* os) { *os << RecordForLog(f); }
}  // namespace api

namespace luaworker::testing {

using testsupport::LogCapture;
using testsupport::TempDir;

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


}  // namespace luaworker::testing
