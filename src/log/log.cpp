// The process-wide logger: its state, the write path and its configuration
// from already decoded settings.
//
// Initial state: standard error, level info, text layout. On a terminal the
// initial layout shows whole seconds since process start instead of the time;
// elsewhere it is the plain text layout, whose time is always the full RFC 3339
// time.
#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "log/log_format.h"
#include "log/rotating_writer.h"
#include "log/test_hooks.h"
#include "util/file_io.h"
#include "util/mutex.h"
#include "util/system_error.h"

namespace logging {
namespace {

// Writes all of `data` to `fd`, normally in one write(2).
util::Status WriteTo(int fd, std::string_view data, const std::string& name) {
  if (int err = util::WriteAll(fd, data); err != 0) {
    return util::Status::Error(util::PathError("write", name, err));
  }
  return util::Status::Ok();
}

void WriteStderr(const std::string& text) { (void)WriteTo(STDERR_FILENO, text, "/dev/stderr"); }

// Where lines go. Write is called under the logger's lock only.
class Output {
 public:
  virtual ~Output() = default;
  virtual util::Status Write(std::string_view line) = 0;
  virtual void Finish(std::chrono::steady_clock::time_point /*deadline*/) {}
  // Opens a log file at its path again; standard streams stay as they are.
  virtual util::Status Reopen() { return util::Status::Ok(); }
};

class FdOutput final : public Output {
 public:
  FdOutput(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}
  ~FdOutput() override {
    if (owned_) ::close(fd_);
  }
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;

  util::Status Write(std::string_view line) override { return WriteTo(fd_, line, name_); }
  // An owned descriptor is a log file at `name_`: the new file replaces it
  // once it is open; on failure the old one stays.
  util::Status Reopen() override {
    if (!owned_) return util::Status::Ok();
    int fd = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return util::Status::Error(util::PathError("open", name_, errno));
    ::close(fd_);
    fd_ = fd;
    return util::Status::Ok();
  }

 private:
  int fd_;
  const bool owned_;
  const std::string name_;
};

class RotatingOutput final : public Output {
 public:
  explicit RotatingOutput(RotatingWriterOptions options) : writer_(std::move(options)) {}
  util::Status Write(std::string_view line) override { return writer_.Write(line); }
  void Finish(std::chrono::steady_clock::time_point deadline) override {
    (void)writer_.WaitForCleanupUntil(deadline);
  }
  util::Status Reopen() override {
    writer_.Reopen();
    return util::Status::Ok();
  }

 private:
  RotatingWriter writer_;
};

Clock::time_point ProcessStart() {
  static const Clock::time_point start = Clock::now();
  return start;
}

std::unique_ptr<Output> StderrOutput() {
  return std::make_unique<FdOutput>(STDERR_FILENO, false, "/dev/stderr");
}

Layout InitialLayout() {
  Layout layout;
  layout.kind = Layout::Kind::kText;
  layout.terminal = ::isatty(STDERR_FILENO) == 1;
  layout.full_timestamp = false;
  layout.start = ProcessStart();
  return layout;
}

struct Logger {
  util::Mutex mu;
  std::unique_ptr<Output> output GUARDED_BY(mu) = StderrOutput();
  Layout layout GUARDED_BY(mu) = InitialLayout();
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
};

// Never destroyed: threads may log while the process exits.
Logger& TheLogger() {
  static Logger* const logger = new Logger;
  return *logger;
}

// Fixes the process start time and the initial state before main runs.
[[maybe_unused]] const bool kLoggerReady = (TheLogger(), true);

// Installs a new state; the old output is closed outside the lock.
void Install(std::unique_ptr<Output> output, const Layout& layout, Level level) {
  Logger& logger = TheLogger();
  {
    util::MutexLock lock(&logger.mu);
    output.swap(logger.output);
    logger.layout = layout;
    logger.level.store(static_cast<int>(level));
  }
}

}  // namespace

bool IsEnabled(Level level) {
  return static_cast<int>(level) <= TheLogger().level.load(std::memory_order_relaxed);
}

Level CurrentLevel() {
  return static_cast<Level>(TheLogger().level.load(std::memory_order_relaxed));
}

void Log(Level level, std::string_view msg, const Fields& fields) {
  if (!IsEnabled(level)) return;
  Logger& logger = TheLogger();
  util::MutexLock lock(&logger.mu);
  Entry entry{level, msg, &fields, Clock::now()};
  util::Result<std::string> line = FormatEntry(logger.layout, entry);
  if (!line.ok()) {
    WriteStderr("Failed to obtain reader, " + line.status().message() + "\n");
    return;
  }
  util::Status st = logger.output->Write(line.value());
  if (!st.ok()) WriteStderr("Failed to write to log, " + st.message() + "\n");
}

void Fatal(std::string_view msg, const Fields& fields) {
  Log(Level::kFatal, msg, fields);
  std::fflush(nullptr);
  // Fatal may come from any worker thread while others still run: end the
  // process without running static destructors under their feet.
  std::_Exit(1);
}

util::Status ConfigureLoggingFrom(std::string_view destination, const LogConfig& log_config,
                                  bool debug) {
  Layout layout;
  layout.kind = log_config.Format == "json" ? Layout::Kind::kJson : Layout::Kind::kText;
  layout.full_timestamp = true;
  layout.start = ProcessStart();

  std::unique_ptr<Output> output;
  const std::string path(destination);
  if (destination == "-") {
    output = std::make_unique<FdOutput>(STDOUT_FILENO, false, "/dev/stdout");
    layout.terminal = layout.kind == Layout::Kind::kText && ::isatty(STDOUT_FILENO) == 1;
  } else if (log_config.EnableLogRotation) {
    constexpr int64_t kMiB = 1048576;
    RotatingWriterOptions options;
    options.filename = path;
    options.max_size_bytes = log_config.MaxSizeMB > std::numeric_limits<int64_t>::max() / kMiB
                                 ? std::numeric_limits<int64_t>::max()
                                 : log_config.MaxSizeMB * kMiB;
    options.max_backups = log_config.MaxFilesRetained;
    options.max_age_days = log_config.MaxAgeDays;
    options.compress = log_config.Compress;
    options.local_time = log_config.UseLocalTime;
    output = std::make_unique<RotatingOutput>(std::move(options));
  } else {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return util::Status::Error(util::PathError("open", path, errno));
    output = std::make_unique<FdOutput>(fd, true, path);
  }
  Install(std::move(output), layout, debug ? Level::kDebug : Level::kInfo);
  return util::Status::Ok();
}

util::Status ReopenLogFile() {
  Logger& logger = TheLogger();
  util::MutexLock lock(&logger.mu);
  return logger.output->Reopen();
}

void Finish(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Logger& logger = TheLogger();
  util::MutexLock lock(&logger.mu);
  logger.output->Finish(deadline);
}

void ResetForTesting() { Install(StderrOutput(), InitialLayout(), Level::kInfo); }

}  // namespace logging
