// Captures the process log for a test: while the object lives, every entry is
// written at debug level as a JSON line to a temporary file; afterwards the log
// goes back to its initial state.
//
// Thread-safety: the log may be written from any thread; read the entries
// after the writers are done.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every entry written so far.
  std::vector<nlohmann::json> Entries() const;
  // The entries whose message is `msg`.
  std::vector<nlohmann::json> WithMessage(const std::string& msg) const;
  // Messages of the entries at `level` ("" for any level).
  std::vector<std::string> Messages(const std::string& level = "") const;
  // True when some message at `level` ("" for any) contains `part`.
  bool Has(const std::string& part, const std::string& level = "") const;
  // The path of the file the log goes to.
  const std::string& path() const { return path_; }

 private:
  TempDir dir_{"log-capture"};
  std::string path_;
};

}  // namespace testsupport
