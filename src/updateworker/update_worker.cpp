#include "updateworker/update_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "conf/log.h"

namespace updateworker {
namespace {

using Clock = std::chrono::steady_clock;

// The pending records as a map text keyed by file id, in key order.
std::string FormatUpdates(const std::unordered_map<std::string, api::FileTransferStatistic>& m) {
  std::vector<const std::string*> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
  std::string out = "map[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ' ';
    std::string v = api::FormatV(m.at(*keys[i]));
    out += *keys[i] + ":" + v.substr(1);  // a value, not a reference: no "&"
  }
  return out + "]";
}

}  // namespace

void UpdateWorker::Start() {
  logging::Debug(fmt::format("Update worker {} starting", WorkerID));
  cache.assign(APIClient->ServerIDs().size(), std::nullopt);

  const bool timed = UpdateMaxInterval > 0;
  const auto period = std::chrono::seconds(timed ? UpdateMaxInterval : 1);
  const Clock::time_point start = Clock::now();
  Clock::time_point next_tick = timed ? start + period : Clock::time_point::max();

  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      // One tick at most waits; the next one is the first period boundary
      // after this one was taken.
      auto periods = (now - start) / period + 1;
      next_tick = start + periods * period;
      updateAll();
      continue;
    }
    api::FileTransferStatistic record;
    service::QueueResult r = Updates->Take(&record, ExitSignal, next_tick);
    if (r == service::QueueResult::kStopped || r == service::QueueResult::kClosed) break;
    if (r == service::QueueResult::kOk) enqueueUpdate(std::move(record));
  }

  api::FileTransferStatistic record;
  while (Updates->TryTake(&record)) enqueueUpdate(std::move(record));
  updateAll();

  logging::Debug(fmt::format("Update worker {} stopping", WorkerID));
  WaitGroup->Done();
}

void UpdateWorker::enqueueUpdate(api::FileTransferStatistic record) {
  if (logging::IsEnabled(logging::Level::kDebug)) {
    logging::Debug(fmt::format("Caching update {}", api::FormatV(record)));
  }
  const int64_t id = record.ServerId;
  if (id < 0 || id >= static_cast<int64_t>(cache.size())) {
    logging::Error(fmt::format("Invalid ServerID: {}", id));
    return;
  }
  auto& slot = cache[static_cast<size_t>(id)];
  if (!slot) {
    slot.emplace();
    slot->reserve(static_cast<size_t>(std::max<int64_t>(UpdateBatchSize, 0)));
  }
  std::string key = record.FileId;
  (*slot)[std::move(key)] = std::move(record);
  if (static_cast<int64_t>(slot->size()) >= UpdateBatchSize) updateServer(id);
}

void UpdateWorker::updateServer(int64_t server_id) {
  auto url = APIClient->ServerURL(server_id);
  std::string url_text = url.ok() ? url.value() : "";
  logging::Info("Sending status updates", {{"ServerId", server_id}, {"URL", url_text}});
  auto& slot = cache[static_cast<size_t>(server_id)];
  if (logging::IsEnabled(logging::Level::kDebug)) {
    logging::Debug("Update payload", {{"ServerId", server_id},
                                      {"URL", url_text},
                                      {"Updates", slot ? FormatUpdates(*slot) : "map[]"}});
  }
  api::FileTransferStatistics body = buildPayload(server_id);
  util::Status err;
  int64_t code = APIClient->UpdateFilesStatus(server_id, body, &err);
  if (err.ok() && code >= 200 && code <= 299) {
    slot.emplace();
    slot->reserve(static_cast<size_t>(std::max<int64_t>(UpdateBatchSize, 0)));
    return;
  }
  logging::Fields fields{{"ServerId", server_id}, {"URL", url_text}, {"return_code", code}};
  if (!err.ok()) fields.emplace_back("error", err.message());
  logging::Error("Failed to send updates, will retry", fields);
}

void UpdateWorker::updateAll() {
  for (size_t id = 0; id < cache.size(); ++id) {
    if (cache[id] && !cache[id]->empty()) updateServer(static_cast<int64_t>(id));
  }
}

api::FileTransferStatistics UpdateWorker::buildPayload(int64_t server_id) const {
  api::FileTransferStatistics body;
  body.ValidatorId = ValidatorID;
  const auto& slot = cache[static_cast<size_t>(server_id)];
  if (slot) {
    body.Files.reserve(slot->size());
    for (const auto& [id, record] : *slot) body.Files.push_back(record);
  }
  return body;
}

}  // namespace updateworker
