// The process-wide logger: the write path and its configuration from already
// decoded settings. Its state and why no lock is held on the way of a line:
// logger_state.h.
//
// Initial state: standard error, level info, text layout. On a terminal the
// initial layout shows whole seconds since process start instead of the time;
// elsewhere it is the plain text layout, whose time is always the full RFC 3339
// time.
#include "log/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "log/logger_state.h"
#include "util/file_io.h"

namespace logging {
namespace {

void WriteStderr(std::string_view text) {
  if (!text.empty()) (void)util::WriteAll(STDERR_FILENO, text);
}

Clock::time_point ProcessStart() {
  static const Clock::time_point start = Clock::now();
  return start;
}

// The priority prefix of journald's stream for `level` (sd-daemon(3)).
std::string_view JournalPrefix(Level level) {
  switch (level) {
    case Level::kPanic:
      return "<0>";  // emergency
    case Level::kFatal:
      return "<2>";  // critical
    case Level::kError:
      return "<3>";
    case Level::kWarning:
      return "<4>";
    case Level::kInfo:
      return "<6>";
    case Level::kDebug:
    case Level::kTrace:
      return "<7>";
  }
  return "<6>";
}

// A sink for `output`, which notes whether it is journald's stream.
std::unique_ptr<Sink> MakeSink(std::unique_ptr<Output> output, const Layout& layout) {
  auto sink = std::make_unique<Sink>();
  sink->layout = layout;
  const int fd = output->standard_fd();
  sink->journal = fd >= 0 && IsJournalStream(fd);
  sink->output = std::move(output);
  return sink;
}

// Fixes the process start time and the initial state before main runs.
[[maybe_unused]] const bool kLoggerReady = (TheLogger(), true);

}  // namespace

LoggerState& TheLogger() {
  static LoggerState* const logger = [] {
    auto* state = new LoggerState;
    std::unique_ptr<Sink> sink = InitialSink();
    util::MutexLock lock(&state->mu);
    state->sink.store(sink.get(), std::memory_order_release);
    state->current = std::move(sink);
    return state;
  }();
  return *logger;
}

std::unique_ptr<Sink> InitialSink() {
  Layout layout;
  layout.kind = Layout::Kind::kText;
  layout.terminal = ::isatty(STDERR_FILENO) == 1;
  layout.full_timestamp = false;
  layout.start = ProcessStart();
  return MakeSink(StandardOutput(STDERR_FILENO), layout);
}

void Install(std::unique_ptr<Sink> sink, Level level) {
  LoggerState& logger = TheLogger();
  util::MutexLock lock(&logger.mu);
  logger.sink.store(sink.get(), std::memory_order_release);
  logger.level.store(static_cast<int>(level));
  if (logger.current != nullptr) logger.retired.push_back(std::move(logger.current));
  logger.current = std::move(sink);
}

bool IsEnabled(Level level) {
  return static_cast<int>(level) <= TheLogger().level.load(std::memory_order_relaxed);
}

Level CurrentLevel() {
  return static_cast<Level>(TheLogger().level.load(std::memory_order_relaxed));
}

void SetLevel(Level level) { TheLogger().level.store(static_cast<int>(level)); }

void Log(Level level, std::string_view msg, const Fields& fields) {
  if (!IsEnabled(level)) return;
  LoggerState& logger = TheLogger();
  const Sink* sink = logger.sink.load(std::memory_order_acquire);
  const Clock::time_point now = Clock::now();
  Entry entry{level, msg, &fields, now, {}};
  char time_buf[LocalTimeText::kMaxText];
  if (sink->layout.kind == Layout::Kind::kJson || !sink->layout.terminal ||
      sink->layout.full_timestamp) {
    std::time_t secs = Clock::to_time_t(now);
    if (Clock::from_time_t(secs) > now) --secs;
    entry.time_text = std::string_view(time_buf, logger.time_text.Format(secs, time_buf));
  }
  util::Result<std::string> line = FormatEntry(sink->layout, entry);
  if (!line.ok()) {
    WriteStderr("Failed to obtain reader, " + line.status().message() + "\n");
    return;
  }
  std::string& text = line.value();
  if (sink->journal) text.insert(0, JournalPrefix(level));
  sink->combiner.Submit(std::move(text), sink->output.get(), &logger.losses);
}

void Fatal(std::string_view msg, const Fields& fields) {
  Log(Level::kFatal, msg, fields);
  // The line may wait for another thread's write: it must be out first.
  TheLogger().sink.load(std::memory_order_acquire)->combiner.Drain();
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
    output = StandardOutput(STDOUT_FILENO);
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
    output = RotatingOutput(std::move(options));
  } else {
    util::Result<std::unique_ptr<Output>> file = FileOutput(path);
    if (!file.ok()) return file.status();
    output = std::move(file.value());
  }
  Install(MakeSink(std::move(output), layout), debug ? Level::kDebug : Level::kInfo);
  return util::Status::Ok();
}

util::Status ReopenLogFile() {
  return TheLogger().sink.load(std::memory_order_acquire)->output->Reopen();
}

void Finish(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const Sink* sink = TheLogger().sink.load(std::memory_order_acquire);
  sink->combiner.Drain();
  sink->output->Finish(deadline);
}

}  // namespace logging
