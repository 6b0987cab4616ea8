// Metrics: the daemon's counters, gauges and histograms, bumped by the workers
// and read by the metrics listener (exposition.h) and the health check.
//
// Thread-safety: every method may be called from any thread at once. The
// per-file calls (FileReceived, ScriptStarted/ScriptFinished, VerdictAccepted)
// only do relaxed atomic additions and stores: no lock, no allocation. The
// queue probe is the one piece guarded by a mutex, taken only by SetQueueProbe
// and by readers (a scrape), never per file.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/server_info.h"
#include "pipeline/delivery.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace metrics {

// A histogram of durations with fixed buckets from 1 ms to 10 min.
class DurationHistogram {
 public:
  static constexpr std::array<double, 18> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,   0.25,   0.5,   1,    2.5,   5,
                                                     10,    30,     60,    120,  300,   600};

  void Observe(std::chrono::nanoseconds d);

  struct Snapshot {
    std::array<uint64_t, kBounds.size() + 1> cumulative{};  // last: +Inf
    double sum_seconds = 0;
  };
  Snapshot Read() const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> counts_{};  // per bucket, not cumulative
  std::atomic<uint64_t> sum_ns_{0};
};

// Why a file query failed.
enum class PollFailure : size_t { kTransport = 0, kHttpStatus, kBadAnswer, kCount };
std::string_view PollFailureName(PollFailure f);

// How one script run ended.
enum class ScriptOutcome { kOk, kFailed, kInterrupted };

// The statuses counted by name; any other status counts as "other".
// "validating" is a progress report, counted apart (progress_reports).
inline constexpr std::array<std::string_view, 7> kVerdictStatuses = {
    "valid", "invalid", "error", "to_be_validated", "rejected", "infected", "other"};
inline constexpr std::string_view kProgressStatus = "validating";

// The counters of one server. Read by the exposition and the health check.
struct ServerCounters {
  std::atomic<uint64_t> files_received{0};
  std::atomic<uint64_t> polls_ok{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(PollFailure::kCount)> polls_failed{};
  std::atomic<int64_t> last_ok_poll_unix_ns{0};    // 0: never
  std::atomic<int64_t> last_ok_poll_steady_ns{0};  // 0: never
  // True from a query that listed files until the next query starts: the
  // polling worker is putting them on the work queue (waiting while it is full).
  std::atomic<bool> putting{false};
  std::atomic<uint64_t> update_sends_ok{0};
  std::atomic<uint64_t> update_sends_failed{0};
  std::atomic<uint64_t> records_sent{0};
  std::atomic<int64_t> last_ok_update_unix_ns{0};  // 0: never
  std::array<std::atomic<uint64_t>, kVerdictStatuses.size()> verdicts{};
  std::atomic<uint64_t> script_failures{0};
  std::atomic<uint64_t> scripts_interrupted{0};
  // Accepted records with the progress status.
  std::atomic<uint64_t> progress_reports{0};
  // Runs that ended without a final status for their file, and when a run
  // last ended (any, and one with a verdict), on the steady clock.
  std::atomic<uint64_t> runs_without_verdict{0};
  std::atomic<int64_t> last_run_end_steady_ns{0};      // 0: never
  std::atomic<int64_t> last_verdict_run_steady_ns{0};  // 0: never
};

class Metrics {
 public:
  // `servers`: the number of configured servers (ids 0 .. servers-1). Calls
  // naming another id are ignored.
  // `info`: what the configuration says of the servers and the workers.
  explicit Metrics(size_t servers, DaemonInfo info = {});
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Polling workers. QueryStarted before each query; then QueryOk with the
  // number of files listed, or QueryFailed.
  void QueryStarted(int64_t server);
  void QueryOk(int64_t server, size_t files);
  void QueryFailed(int64_t server, PollFailure why);
  // Remembers when a listed file arrived, for the receive-to-accept histogram.
  void FileReceived(int64_t server, std::string_view file_id);

  // Script workers, around one run.
  void ScriptStarted();
  void ScriptFinished(int64_t server, std::chrono::nanoseconds took, ScriptOutcome outcome);
  // After each run: whether the file got a final status from it (a status
  // other than "validating" from the script, or the worker's failure record).
  // `at`: when it ended (now; tests name other times).
  void RunEnded(int64_t server, bool with_verdict,
                std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

  // Update worker: one send of `records` records, and each record of an
  // accepted send.
  void UpdateSent(int64_t server, bool accepted, size_t records);
  void VerdictAccepted(int64_t server, std::string_view status, std::string_view file_id);

  // The depths of the work and update queues, asked at each scrape. An empty
  // function (the pipeline not running) reads as 0 and 0.
  using QueueProbe = std::function<void(int64_t* work, int64_t* update)>;
  void SetQueueProbe(QueueProbe probe);
  void ReadQueues(int64_t* work, int64_t* update) const;

  // Why the validation script in use cannot run (it does not compile), or
  // empty: the health check fails with it while it is set. Set at start and
  // at each reload; guarded by a mutex, never taken per file.
  void SetScriptProblem(std::string problem) EXCLUDES(script_mu_);
  std::string ScriptProblem() const EXCLUDES(script_mu_);
  // The pipeline's delivery state (pipeline/delivery.h), read by the health
  // check: since when status update sends to `server` have been tried without
  // success. Null (the pipeline not running) reads as none. `delivery` must
  // outlive its use here: set it back to null before it goes.
  void SetDelivery(const pipeline::DeliveryState* delivery);
  std::optional<std::chrono::steady_clock::time_point> UndeliveredSince(size_t server) const;

  // Readers.
  size_t server_count() const { return server_count_; }
  const DaemonInfo& info() const { return info_; }
  const ServerCounters& server(size_t i) const { return servers_[i]; }
  int64_t busy_scripts() const { return busy_scripts_.load(std::memory_order_relaxed); }
  const DurationHistogram& script_duration() const { return script_duration_; }
  const DurationHistogram& receive_to_accept() const { return receive_to_accept_; }
  std::chrono::system_clock::time_point start_time() const { return start_wall_; }
  std::chrono::steady_clock::time_point start_steady() const { return start_steady_; }

 private:
  ServerCounters* At(int64_t server);
  uint64_t StampKey(int64_t server, std::string_view file_id) const;

  const size_t server_count_;
  const DaemonInfo info_;
  std::unique_ptr<ServerCounters[]> servers_;
  std::atomic<int64_t> busy_scripts_{0};
  DurationHistogram script_duration_;
  DurationHistogram receive_to_accept_;
  const std::chrono::system_clock::time_point start_wall_;
  const std::chrono::steady_clock::time_point start_steady_;

  // Receive times of files in flight: a fixed open table written without a
  // lock. Each slot holds a 24-bit tag of (server, file id) and the arrival in
  // milliseconds since start. A key may use the first free one of kStampProbe
  // slots from its home slot; when none is free it overwrites its home slot
  // (files that never get a verdict are forgotten this way). A verdict whose
  // stamp was overwritten is not timed.
  static constexpr size_t kStampSlots = 1 << 14;
  static constexpr size_t kStampProbe = 4;
  std::unique_ptr<std::atomic<uint64_t>[]> stamps_;

  mutable util::Mutex probe_mu_;
  QueueProbe probe_ GUARDED_BY(probe_mu_);

  mutable util::Mutex script_mu_;
  std::string script_problem_ GUARDED_BY(script_mu_);
  const pipeline::DeliveryState* delivery_ GUARDED_BY(probe_mu_) = nullptr;
};

}  // namespace metrics
