// UpdateWorker: keeps the latest update record of every file per server and
// sends each server its pending records in one status update when
// UpdateBatchSize files are pending, at every UpdateMaxInterval tick, and once
// more at the stop. A failed send keeps the records for the next trigger.
//
// Thread-safety: runs on one thread; the cache belongs to that thread alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "client/api_client.h"
#include "service/sync.h"

namespace updateworker {

class UpdateWorker {
 public:
  int64_t WorkerID = 0;
  std::string ValidatorID;
  int64_t UpdateBatchSize = 25;
  int64_t UpdateMaxInterval = 2;  // seconds; 0 or less: no timed sends
  client::APIClient* APIClient = nullptr;
  service::WaitGroup* WaitGroup = nullptr;  // Done() as the last step
  service::Event* ExitSignal = nullptr;     // the update worker's stop signal
  service::BoundedQueue<api::FileTransferStatistic>* Updates = nullptr;  // take only

  // Runs on the calling thread until the stop signal, then sends once more.
  void Start();

 private:
  using PendingMap = std::unordered_map<std::string, api::FileTransferStatistic>;

  void enqueueUpdate(api::FileTransferStatistic record);
  void updateServer(int64_t server_id);
  void updateAll();
  api::FileTransferStatistics buildPayload(int64_t server_id) const;

  std::vector<std::optional<PendingMap>> cache;
};

}  // namespace updateworker
