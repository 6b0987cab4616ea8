#include "apiworker/api_worker.h"

#include <fmt/format.h>

#include <thread>

#include "conf/log.h"

namespace apiworker {

void APIWorker::Start() {
  logging::Debug(fmt::format("Api worker {} starting", WorkerID));
  while (!ExitSignal->IsRaised()) {
    logging::Debug("Requesting transfers");
    util::Status err;
    api::ApiResponse response = RequestTransferFunc(&err);
    auto& files = response.FileTransferStatisticsResult.FileTransferStatistics;
    bool stopped = false;
    for (auto& file : files) {
      if (OutputChannel->Put(std::move(file), ExitSignal) != service::QueueResult::kOk) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    // The exit signal is not watched during the pause.
    if (files.empty()) std::this_thread::sleep_for(EmptyPause);
  }
  logging::Debug(fmt::format("Api worker {} stopping", WorkerID));
  WaitGroup->Done();
}

}  // namespace apiworker
