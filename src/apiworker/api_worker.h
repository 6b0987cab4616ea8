// APIWorker: keeps asking one transfer server for the files that await
// validation and puts every listed file on the work queue.
//
// While the server's verdicts cannot be delivered (Delivery: its last status
// update send failed, or sends have been tried for longer than DeliveryBound
// without success) the worker lists no more files from it: a file listed
// then could not be reported before its lease on the server ends, and the
// server would hand it to another validator as well. It asks again every
// HeldPause and queries again once a send has succeeded. Files already
// listed are still put on the work queue.
//
// Thread-safety: one worker runs on one thread; it shares only the work queue,
// the wait group, the exit signal and the delivery state, which are
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "api/records.h"
#include "pipeline/delivery.h"
#include "pipeline/sync.h"

namespace apiworker {

class APIWorker {
 public:
  int64_t WorkerID = 0;
  // One file query to the worker's server. Every failure comes back as an
  // empty list (the client has logged it), so the worker needs no error: an
  // empty list is paused on either way.
  std::function<api::ApiResponse()> RequestTransferFunc;
  pipeline::WaitGroup* Running = nullptr;  // Done() as the last step
  pipeline::Event* ExitSignal = nullptr;   // watch only
  pipeline::BoundedQueue<api::FileTransferStatistic>* OutputChannel = nullptr;  // put only
  // Optional: whether the verdicts of server WorkerID reach it (above).
  const pipeline::DeliveryState* Delivery = nullptr;
  std::chrono::milliseconds DeliveryBound{30'000};

  // Pause after a query that listed no file. Tests may shorten it.
  std::chrono::milliseconds EmptyPause{1000};
  // How often a held-back worker looks at the delivery state again.
  std::chrono::milliseconds HeldPause{500};

  // Runs on the calling thread until the exit signal is seen.
  void Start();

 private:
  // Waits while the server's verdicts cannot be delivered; logs when the
  // worker holds back and when it goes on. Returns false at the stop.
  bool WaitForDelivery();
};

}  // namespace apiworker
