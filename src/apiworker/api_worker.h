// APIWorker: keeps asking one transfer server for the files that await
// validation and puts every listed file on the work queue.
//
// Thread-safety: one worker runs on one thread; it shares only the work queue,
// the wait group and the exit signal, which are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "api/records.h"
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

  // Pause after a query that listed no file. Tests may shorten it.
  std::chrono::milliseconds EmptyPause{1000};

  // Runs on the calling thread until the exit signal is seen.
  void Start();
};

}  // namespace apiworker
