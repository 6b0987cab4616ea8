// The process-wide logger's state: for log.cpp, and for the tests' reset
// (src/testing/log_reset.h), which must put it back between tests; nothing
// else includes this.
//
// A line is formatted without any lock of the logger's: Log loads the current
// Sink (layout and output) with one atomic load, formats the line on its own
// thread and hands it to the sink's combiner, which writes it whole, alone or
// in one write with the lines other threads logged meanwhile. A new configuration
// installs a new Sink; the one it replaces is kept (retired), never freed
// while the process runs, because a thread that loaded it may still be
// writing to it. The daemon configures its logger once, so the retired
// sinks are the initial one and at most a few more.
//
// Thread-safety: `sink` and `level` are atomics read by every logging
// thread; Install takes `mu`.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "log/line_combiner.h"
#include "log/local_time_text.h"
#include "log/log.h"
#include "log/log_format.h"
#include "log/log_output.h"
#include "log/loss_report.h"
#include "util/mutex.h"

namespace logging {

// One configuration of the logger: constant once installed.
struct Sink {
  Layout layout;
  std::unique_ptr<Output> output;
  // Lines get the "<N>" priority prefix of journald's stream.
  bool journal = false;
  // Lines of threads that log at once share writes (line_combiner.h).
  mutable LineCombiner combiner;
};

struct LoggerState {
  std::atomic<const Sink*> sink{nullptr};
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  LocalTimeText time_text;
  LossReport losses;

  util::Mutex mu;  // serialises Install
  std::vector<std::unique_ptr<Sink>> retired GUARDED_BY(mu);
  std::unique_ptr<Sink> current GUARDED_BY(mu);  // what `sink` points at
};

// Never destroyed: threads may log while the process exits.
LoggerState& TheLogger();

// The state the process starts in: standard error, the initial text layout.
std::unique_ptr<Sink> InitialSink();

// Makes `sink` the current one and sets the level; the sink replaced is
// retired.
void Install(std::unique_ptr<Sink> sink, Level level);

}  // namespace logging
