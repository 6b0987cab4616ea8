// LossReport: what the logger tells standard error about lines its output
// refused (a full disk, a closed pipe). A daemon that logs hundreds of lines a
// second must not turn each lost line into one more line on standard error:
//   - the first failure of a run of failures: "Failed to write to log, %v";
//   - while lines keep failing, at most one line a minute with the count
//     lost since the last report: "Log lines lost: %d in the last minute,
//     last error: %v";
//   - at the first line written after failures, the count still unreported:
//     "Log lines lost: %d, the log is written again".
//
// Thread-safety: both functions may be called from any thread at once; the
// state is three atomics, so the path of a written line costs one load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace logging {

class LossReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};

  // `lines` lines (one write's) were lost with `error` at `now`. Returns the
  // text (ending in a line feed) to write on standard error, or the empty
  // text.
  std::string Failed(std::string_view error, Clock::time_point now, int64_t lines = 1);

  // A write of lines succeeded. Returns the text to write on standard error when
  // failures were reported before, or the empty text.
  std::string Written() {
    if (!failing_.load(std::memory_order_relaxed)) return {};
    return Recovered();
  }

 private:
  std::string Recovered();

  std::atomic<bool> failing_{false};
  std::atomic<int64_t> unreported_{0};  // lines lost since the last report
  std::atomic<int64_t> next_report_{0};  // Clock ticks
};

}  // namespace logging
