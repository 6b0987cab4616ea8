/*
 * Implements the leader hand-over: `writing_` marks the one thread that may use the output and the
 * loss report, which is why both are used without holding `mu_`.
 */
#include "log/line_combiner.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "util/file_io.h"

namespace logging {
namespace {

void TellStderr(const std::string& text) {
  if (!text.empty()) (void)util::WriteAll(STDERR_FILENO, text);
}

}  // namespace

void LineCombiner::Submit(std::string line, Output* output, LossReport* losses) {
  std::string batch;
  int64_t lines = 0;
  {
    util::MutexLock lock(&mu_);
    // An empty batch accepts a line of any size; otherwise one above kBatchBytes would wait
    // forever.
    while (writing_ && !pending_.empty() && pending_.size() + line.size() > kBatchBytes) {
      changed_.Wait(&mu_);
    }
    if (writing_) {
      pending_.append(line);
      ++pending_lines_;
      return;
    }
    writing_ = true;
    batch = std::move(line);
    lines = 1;
  }
  for (;;) {
    const util::Status st = output->Write(batch);
    TellStderr(st.ok() ? losses->Written()
                       : losses->Failed(st.message(), std::chrono::steady_clock::now(), lines));
    util::MutexLock lock(&mu_);
    // Checking for pending lines and giving up leadership under one lock leaves no gap in which a
    // line could be queued with nobody to write it.
    if (pending_.empty()) {
      writing_ = false;
      changed_.NotifyAll();
      return;
    }
    batch.clear();
    batch.swap(pending_);
    lines = std::exchange(pending_lines_, 0);
    changed_.NotifyAll();
  }
}

void LineCombiner::Drain() {
  util::MutexLock lock(&mu_);
  while (writing_) changed_.Wait(&mu_);
}

}  // namespace logging
