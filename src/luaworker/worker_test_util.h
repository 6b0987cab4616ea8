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
#include "conf/log.h"

namespace api {
// Lets test failures show records as "&{...}" rather than as bytes.
inline void PrintTo(const FileTransferStatistic& f, std::ostream* os) { *os << FormatV(f); }
}  // namespace api

namespace luaworker::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "luaworker-XXXXXX").string();
    EXPECT_NE(nullptr, ::mkdtemp(tmpl.data()));
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to `name` inside the directory and returns the full path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::filesystem::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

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

// While alive, the process log goes to a file as JSON lines at debug level.
class LogCapture {
 public:
  LogCapture() {
    conf::LogConfig config;
    config.Format = "json";
    util::Status s = logging::ConfigureLoggingFrom((dir_.path() / "log").string(), config, true);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  ~LogCapture() { logging::ResetForTesting(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every entry written so far.
  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / "log");
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The entries whose message is `msg`.
  std::vector<nlohmann::json> WithMessage(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : Entries()) {
      if (e.value("msg", "") == msg) out.push_back(e);
    }
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace luaworker::testing
