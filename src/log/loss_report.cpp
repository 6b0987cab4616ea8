/*
 * Condenses a run of failed writes into a few messages. The exchange on failing_ lets one thread
 * announce the run, later failures add to a shared count, and the thread that swaps that count for
 * zero, at a due time or at recovery, is the one that reports it.
 */
#include "log/loss_report.h"

#include <fmt/format.h>

namespace logging {

std::string LossReport::Failed(std::string_view error, Clock::time_point now, int64_t lines) {
  const int64_t ticks = now.time_since_epoch().count();
  const int64_t interval = std::chrono::duration_cast<Clock::duration>(kInterval).count();
  if (!failing_.exchange(true, std::memory_order_acq_rel)) {
    next_report_.store(ticks + interval, std::memory_order_relaxed);
    // The first line lost is the one this text tells of.
    if (lines > 1) unreported_.fetch_add(lines - 1, std::memory_order_relaxed);
    return fmt::format("Failed to write to log, {}\n", error);
  }
  unreported_.fetch_add(lines, std::memory_order_relaxed);
  int64_t due = next_report_.load(std::memory_order_relaxed);
  // The exchange on next_report_ lets one of several late threads report; the others' lines are
  // already counted above.
  if (ticks < due ||
      !next_report_.compare_exchange_strong(due, ticks + interval, std::memory_order_relaxed)) {
    return {};
  }
  const int64_t lost = unreported_.exchange(0, std::memory_order_relaxed);
  if (lost == 0) return {};
  return fmt::format("Log lines lost: {} in the last minute, last error: {}\n", lost, error);
}

std::string LossReport::Recovered() {
  if (!failing_.exchange(false, std::memory_order_acq_rel)) return {};
  const int64_t lost = unreported_.exchange(0, std::memory_order_relaxed);
  if (lost == 0) return {};
  return fmt::format("Log lines lost: {}, the log is written again\n", lost);
}

}  // namespace logging
