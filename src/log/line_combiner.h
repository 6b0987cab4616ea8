// LineCombiner: the lines of many threads reach one output with few writes.
//
// A thread that logs while no other is writing writes its line itself (the
// leader). Lines that other threads log meanwhile are appended to a pending
// batch, and the leader writes that batch when its own write returns, again
// until nothing is pending; then the next line makes a new leader. So each
// line still reaches the output whole, in the order the threads handed them
// over, and nothing waits for a timer or a thread of the logger's: a line is
// written at once, or as soon as the write before it returns. When many
// threads log at once, as script workers logging every file do, one write
// carries many lines instead of each thread waiting for the file's lock in
// the kernel.
//
// Bounds: a batch takes at most kBatchBytes of lines (a single larger line
// goes alone); a thread whose line finds the batch full waits until the
// leader takes it, so a stalled output holds back the loggers, as it did
// when each wrote alone, instead of filling memory.
//
// Thread-safety: Submit and Drain may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/log_output.h"
#include "log/loss_report.h"
#include "util/mutex.h"

namespace logging {

class LineCombiner {
 public:
  static constexpr size_t kBatchBytes = 64 * 1024;

  LineCombiner() = default;
  LineCombiner(const LineCombiner&) = delete;
  LineCombiner& operator=(const LineCombiner&) = delete;

  // Hands `line` (ending in a line feed) to `output`: written by this thread,
  // or by the thread writing now. Every write's outcome goes to `losses` with
  // the number of lines it carried, and what that asks to tell standard error
  // is written there. REQUIRES: the same output and report on every call.
  void Submit(std::string line, Output* output, LossReport* losses) EXCLUDES(mu_);

  // Returns once every line handed over before the call is written (or lost).
  void Drain() EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  util::CondVar changed_;  // the batch was taken, or the leader is done
  bool writing_ GUARDED_BY(mu_) = false;
  std::string pending_ GUARDED_BY(mu_);
  int64_t pending_lines_ GUARDED_BY(mu_) = 0;
};

}  // namespace logging
