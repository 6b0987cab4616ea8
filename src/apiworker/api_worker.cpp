#include "apiworker/api_worker.h"

#include <fmt/format.h>

#include "log/log.h"

namespace apiworker {

void APIWorker::Start() {
  logging::Debug(fmt::format("Api worker {} starting", WorkerID));
  while (!ExitSignal->IsRaised()) {
    logging::Debug("Requesting transfers");
    api::ApiResponse response = RequestTransferFunc();
    auto& files = response.FileTransferStatisticsResult.FileTransferStatistics;
    bool stopped = false;
    for (auto& file : files) {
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
