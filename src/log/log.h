// The process-wide logger: leveled entries with a fixed message and structured
// fields, written as key=value text (plain or coloured for a terminal) or as
// JSON lines, to standard error (initial state), standard output, a file or the
// size-rotating writer.
//
// Thread-safety: every function may be called from any thread. Each entry is
// formatted on the calling thread without a lock of the logger's and reaches
// the output in one write, so lines never interleave (log_output.h says how
// for each kind of output); the level is read and set atomically.
//
// Under journald (the environment's JOURNAL_STREAM names the standard stream
// written to), each line starts with the priority prefix of sd-daemon(3):
// "<2>" fatal, "<3>" error, "<4>" warning, "<6>" info, "<7>" debug.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/status.h"

namespace logging {

// The logging record of the configuration (the `LogConfig` section).
struct LogConfig {
  std::string Filename = "-";
  bool EnableLogRotation = false;
  int64_t MaxSizeMB = 100;
  int64_t MaxFilesRetained = 10;
  int64_t MaxAgeDays = 60;
  bool Compress = true;
  bool UseLocalTime = true;
  std::string Format = "text";
};

// Most severe first. kPanic and kTrace exist but the Validator does not use them.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

using FieldValue = std::variant<std::string, int64_t, bool, double>;

struct Field {
  template <typename T>
  Field(std::string k, T&& v) : key(std::move(k)), value(Convert(std::forward<T>(v))) {}
  std::string key;
  FieldValue value;

 private:
  template <typename T>
  static FieldValue Convert(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return FieldValue(std::in_place_type<bool>, v);
    } else if constexpr (std::is_integral_v<D>) {
      return FieldValue(std::in_place_type<int64_t>, static_cast<int64_t>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
      return FieldValue(std::in_place_type<double>, static_cast<double>(v));
    } else {
      return FieldValue(std::in_place_type<std::string>, std::string(std::forward<T>(v)));
    }
  }
};
using Fields = std::vector<Field>;

// True when entries of `level` are written at the current level.
bool IsEnabled(Level level);
Level CurrentLevel();

// Sets the level below which entries are dropped.
void SetLevel(Level level);

// Formats and writes one entry when its level is enabled. On a write failure
// the entry is lost; standard error gets "Failed to write to log, %v\n" for
// the first of a run of failures and then a count at most once a minute
// (loss_report.h).
void Log(Level level, std::string_view msg, const Fields& fields = {});

inline void Debug(std::string_view msg, const Fields& fields = {}) {
  if (IsEnabled(Level::kDebug)) Log(Level::kDebug, msg, fields);
}
inline void Info(std::string_view msg, const Fields& fields = {}) {
  Log(Level::kInfo, msg, fields);
}
inline void Warning(std::string_view msg, const Fields& fields = {}) {
  Log(Level::kWarning, msg, fields);
}
inline void Error(std::string_view msg, const Fields& fields = {}) {
  Log(Level::kError, msg, fields);
}
// Writes the entry, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view msg, const Fields& fields = {});

// Sets output, level and layout: `destination` is the text at
// LogConfig.Filename ("-" for standard output), `log_config` the decoded record
// and `debug` the Debug setting. Changes nothing when it returns an error.
util::Status ConfigureLoggingFrom(std::string_view destination, const LogConfig& log_config,
                                  bool debug);

// Opens the log file at its configured path again, for a daemon told that
// another program (logrotate) has moved it aside: the next line goes to a
// file at the path, created when missing. Standard output and standard error
// are not touched. On failure the old file stays in use and the error names
// the path.
util::Status ReopenLogFile();

// Waits, for at most `limit`, until the log's housekeeping after a rotation
// (removal of old backups, compression) has finished; a process that ends
// normally calls it so that its last backups are not left half done.
void Finish(std::chrono::steady_clock::duration limit);

}  // namespace logging
