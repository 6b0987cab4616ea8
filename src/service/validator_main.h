// ValidatorMain: runs the validation pipeline (polling workers, script
// workers, the update worker and the two queues between them) from start to
// an orderly stop.
//
// Thread-safety: runs on the calling thread and starts the workers' threads,
// all joined before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "client/api_client.h"
#include "conf/config.h"
#include "metrics/metrics.h"
#include "pipeline/sync.h"
#include "service/hangup.h"
#include "util/status.h"

namespace service {

// The two calls of the transfer servers' API that the pipeline makes, and the
// servers' ids, URLs and names. Made once per run, after which every method may be
// called from several threads at once.
class TransferServers {
 public:
  virtual ~TransferServers() = default;
  // The server ids, in list order (0, 1, ...).
  virtual std::vector<int64_t> ServerIDs() const = 0;
  // The URL of server `id` as configured.
  virtual std::string ServerURL(int64_t id) const = 0;
  // The name of server `id` as configured.
  virtual std::string ServerName(int64_t id) const = 0;
  // One file query; every failure is an empty list. A query still running
  // when `stop` is raised ends early. *result says how it ended.
  virtual api::ApiResponse RequestTransfers(int64_t id, pipeline::Event* stop,
                                            client::QueryResult* result) = 0;
  // One status update: the status code (0 when no answer came), and the
  // transport error in *err.
  virtual int64_t UpdateFilesStatus(int64_t id, const api::FileTransferStatistics& body,
                                    util::Status* err) = 0;
};

// Makes the servers of a run from the run's own copy of the configuration,
// which it may renumber (Servers[i].ID = i).
using TransferServersFactory =
    std::function<std::unique_ptr<TransferServers>(conf::Config* run_config)>;

// Starts the polling workers, the script workers and the update worker, waits
// for `exit_signal`, then stops them in order and logs "Validator stopped".
// The servers are reached through an APIClient made from the configuration.
// `metrics` (optional) is told of every query, script run and send; it must
// outlive the call. The script is read and compiled once before the workers
// start (service/script_reload.h); while they run, `hangups` (optional)
// reloads it.
void ValidatorMain(const conf::Config& config, pipeline::Event* exit_signal,
                   metrics::Metrics* metrics = nullptr, HangupActions* hangups = nullptr);

// The same, with the servers made by `make_servers`.
void ValidatorMain(const conf::Config& config, pipeline::Event* exit_signal,
                   const TransferServersFactory& make_servers, metrics::Metrics* metrics = nullptr,
                   HangupActions* hangups = nullptr);

}  // namespace service
