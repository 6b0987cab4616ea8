/*
 * Runs the polling loop for one server: wait until delivery works, query, move the listed files to
 * the queue, and pause only after an empty list. The waits take part in the stop through
 * ExitSignal, and every exit from the loop leads to Running->Done(). Apart from Delivery, the
 * pointers and RequestTransferFunc must be set before Start.
 */
#include "apiworker/api_worker.h"

#include <fmt/format.h>

#include "log/log.h"

namespace apiworker {

bool APIWorker::WaitForDelivery() {
  if (Delivery == nullptr) return true;
  // Remembers the hold across rounds, so it is warned about once and the closing message appears
  // only after a warning.
  bool held = false;
  for (;;) {
    const auto now = pipeline::DeliveryState::Clock::now();
    if (!Delivery->Blocked(WorkerID, now, DeliveryBound)) break;
    if (!held) {
      held = true;
      const auto since = Delivery->TriedSince(WorkerID);
      // Without a recorded start the log shows 0. The cast drops fractions: 2.9 seconds are logged
      // as 2.
      const int64_t waited =
          since ? std::chrono::duration_cast<std::chrono::seconds>(now - *since).count() : 0;
      logging::Warning("Not listing more files: status updates to this server are not delivered",
                       {{"ServerId", WorkerID},
                        {"LastSendFailed", Delivery->LastSendFailed(WorkerID)},
                        {"UndeliveredSeconds", waited}});
    }
    // True means the signal was raised; Start then leaves without another query.
    if (ExitSignal->WaitFor(HeldPause)) return false;
  }
  if (held) logging::Info("Listing files again: status updates are delivered",
                          {{"ServerId", WorkerID}});
  return true;
}

void APIWorker::Start() {
  logging::Debug(fmt::format("Api worker {} starting", WorkerID));
  while (!ExitSignal->IsRaised()) {
    if (!WaitForDelivery()) break;
    logging::Debug("Requesting transfers");
    api::ApiResponse response = RequestTransferFunc();
    auto& files = response.FileTransferStatisticsResult.FileTransferStatistics;
    bool stopped = false;
    for (auto& file : files) {
      // Any result but kOk ends the worker, and the rest of the list is dropped with the response.
      if (OutputChannel->Put(std::move(file), ExitSignal) != pipeline::QueueResult::kOk) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    // The pause ends early at the stop (an aborted query is an empty list).
    if (files.empty()) ExitSignal->WaitFor(EmptyPause);
  }
  logging::Debug(fmt::format("Api worker {} stopping", WorkerID));
  Running->Done();
}

}  // namespace apiworker
