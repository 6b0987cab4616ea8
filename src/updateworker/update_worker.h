// UpdateWorker: keeps the latest update record of every file per server and
// sends each server its pending records in one status update when
// UpdateBatchSize files are pending, at every UpdateMaxInterval tick, and once
// more at the stop. A failed send keeps the records for the next trigger.
//
// A slow or failing server must not hold back the others:
// - before every tick, the stop signal and the records queued until then are
//   served, however long the sends before took (a slow send makes the next
//   tick due at once);
// - after a failed send, a full batch of that server no longer triggers a new
//   attempt by itself: the next tick retries it (without a timer, the first
//   full batch after kRetryPauseWithoutTimer). A failing server so costs at
//   most one send per tick, and one that fails slowly holds back the others
//   by at most one send time per tick;
// - with Delivery set, every send is reported to it (the polling workers
//   then list no more files from a server whose verdicts cannot be
//   delivered), and without a timer a server whose send failed is retried
//   after kRetryPauseWithoutTimer by itself: a held-back polling worker brings
//   no new record that could trigger the retry;
// - at the stop every server gets one last attempt, and a server whose send
//   failed during the stop gets no further one: its records are dropped, and
//   a warning after the failure line says how many, for which server.
//
// Thread-safety: runs on one thread; the cache belongs to that thread alone.
// The queue, the stop signal and the wait group are shared and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "pipeline/delivery.h"
#include "pipeline/sync.h"
#include "util/status.h"

namespace updateworker {

using UpdateQueue = pipeline::BoundedQueue<api::FileTransferStatistic>;
using TimePoint = std::chrono::steady_clock::time_point;

// One status update to server `id`. Returns the HTTP status code (0 when no
// answer came) and stores the transport error, if any, in *err.
using SendFunc =
    std::function<int64_t(int64_t id, const api::FileTransferStatistics& body, util::Status* err)>;

// How the worker tells the time and waits for its next record. The default is
// the steady clock with the queue's own waits; tests drive the worker on a
// virtual clock instead.
class TimeSource {
 public:
  virtual TimePoint Now() = 0;
  // Waits as queue->Take(out, stop, deadline, wake_at) does; a deadline that
  // has passed means no waiting. `wake_at` only saves wake-ups: a source may
  // hand out records before that many are queued.
  virtual pipeline::QueueResult Take(UpdateQueue* queue, api::FileTransferStatistic* out,
                                     pipeline::Event* stop, TimePoint deadline,
                                     size_t wake_at = 1) = 0;

 protected:
  ~TimeSource() = default;
};

// The steady clock and real waits. Shared; stateless.
TimeSource* SteadyTime();

// Without a timer, how long a server whose send failed waits before a full
// batch triggers a new attempt.
inline constexpr std::chrono::seconds kRetryPauseWithoutTimer{2};

// Longer intervals are taken as this one (about 100 years): the timer would
// never tick anyway, and the clock's arithmetic must not overflow.
inline constexpr int64_t kMaxUpdateInterval = int64_t{100} * 365 * 24 * 3600;

class UpdateWorker {
 public:
  int64_t WorkerID = 0;
  std::string ValidatorID;
  int64_t UpdateBatchSize = 25;
  int64_t UpdateMaxInterval = 2;  // seconds; 0 or less: no timed sends
  // The servers' URLs as configured, indexed by server id: one pending slot
  // per entry; the URL is shown in the log lines.
  std::vector<std::string> ServerURLs;
  // The servers' names, indexed by server id, for the warning about records
  // dropped at the stop; a missing entry is shown as the empty name.
  std::vector<std::string> ServerNames;
  SendFunc UpdateFilesStatusFunc;          // sends the updates
  pipeline::WaitGroup* Running = nullptr;  // Done() as the last step
  pipeline::Event* ExitSignal = nullptr;   // the update worker's stop signal
  UpdateQueue* Updates = nullptr;          // take only
  TimeSource* Time = SteadyTime();
  // Optional: told of every send's start and outcome (see above).
  pipeline::DeliveryState* Delivery = nullptr;

  // Runs on the calling thread until the stop signal, then sends once more.
  void Start();

 private:
  using PendingMap = std::unordered_map<std::string, api::FileTransferStatistic>;

  // Takes the records queued now, without waiting for more. Returns false
  // when the stop signal (or a closed queue) ends the loop.
  bool ServeQueued();
  // The fewest records that can fill a server's batch: the worker has
  // nothing to send before that many arrive or the timer ticks.
  size_t RecordsToFill() const;
  void enqueueUpdate(api::FileTransferStatistic record);
  void updateServer(int64_t server_id);
  void updateAll();
  api::FileTransferStatistics buildPayload(int64_t server_id) const;
  void NewMap(int64_t server_id);
  // Without a timer and with Delivery set: sends every failed server whose
  // pause has passed, and returns when the next such retry is due.
  TimePoint RetryFailed();
  // After the last round: warns of each server's records that were not
  // delivered.
  void WarnUndelivered() const;

  std::vector<std::optional<PendingMap>> cache_;
  // Until when a full batch of each server waits instead of being sent; set
  // by a failed send. TimePoint::max(): until the next tick (or for good, at
  // the stop).
  std::vector<TimePoint> held_until_;
  // Servers whose send failed during the stop: they get no further attempt.
  std::vector<bool> failed_at_stop_;
  TimePoint next_tick_ = TimePoint::max();
  bool stopping_ = false;
};

}  // namespace updateworker
