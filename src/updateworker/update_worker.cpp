#include "updateworker/update_worker.h"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.h"

namespace updateworker {
namespace {

// A new map is sized for a batch, but no larger than this: the batch size is
// the administrator's and may be huge.
constexpr int64_t kMaxReserve = 1024;

// The pending records as a map text keyed by file id, in key order.
std::string FormatUpdates(const std::unordered_map<std::string, api::FileTransferStatistic>& m) {
  std::vector<const std::string*> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
  std::string out = "map[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ' ';
    std::string v = api::RecordForLog(m.at(*keys[i]));
    out += *keys[i] + ":" + v.substr(1);  // a value, not a reference: no "&"
  }
  return out + "]";
}

class Steady final : public TimeSource {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  pipeline::QueueResult Take(UpdateQueue* queue, api::FileTransferStatistic* out,
                             pipeline::Event* stop, TimePoint deadline, size_t wake_at) override {
    return queue->Take(out, stop, deadline, wake_at);
  }
};

}  // namespace

TimeSource* SteadyTime() {
  static Steady steady;
  return &steady;
}

void UpdateWorker::Start() {
  logging::Debug(fmt::format("Update worker {} starting", WorkerID));
  cache_.assign(ServerURLs.size(), std::nullopt);
  held_until_.assign(ServerURLs.size(), TimePoint::min());
  failed_at_stop_.assign(ServerURLs.size(), false);
  stopping_ = false;

  const bool timed = UpdateMaxInterval > 0;
  const auto period =
      std::chrono::seconds(timed ? std::min(UpdateMaxInterval, kMaxUpdateInterval) : int64_t{1});
  const TimePoint start = Time->Now();
  next_tick_ = timed ? start + period : TimePoint::max();

  for (;;) {
    if (Time->Now() >= next_tick_) {
      // Whatever came while the worker was busy (a slow send makes the tick
      // due at once) goes first: the stop signal, then the queued records.
      if (!ServeQueued()) break;
      // One tick at most waits; the next one is the first period boundary
      // after this one was taken.
      const TimePoint now = Time->Now();
      next_tick_ = start + ((now - start) / period + 1) * period;
      updateAll();
      continue;
    }
    TimePoint wake = next_tick_;
    if (!timed && Delivery != nullptr) wake = std::min(wake, RetryFailed());
    api::FileTransferStatistic record;
    pipeline::QueueResult r = Time->Take(Updates, &record, ExitSignal, wake, RecordsToFill());
    if (r == pipeline::QueueResult::kStopped || r == pipeline::QueueResult::kClosed) break;
    if (r == pipeline::QueueResult::kOk) enqueueUpdate(std::move(record));
  }

  // The last round: every record still queued, then one attempt per server.
  stopping_ = true;
  api::FileTransferStatistic record;
  while (Updates->TryTake(&record)) enqueueUpdate(std::move(record));
  updateAll();
  WarnUndelivered();

  logging::Debug(fmt::format("Update worker {} stopping", WorkerID));
  Running->Done();
}

bool UpdateWorker::ServeQueued() {
  // Records that arrive while these are served wait for the next turn, so a
  // busy queue cannot hold off the timer either.
  const size_t queued = Updates->size();
  for (size_t i = 0; i == 0 || i < queued; ++i) {
    api::FileTransferStatistic record;
    pipeline::QueueResult r = Time->Take(Updates, &record, ExitSignal, Time->Now());
    if (r == pipeline::QueueResult::kStopped || r == pipeline::QueueResult::kClosed) return false;
    if (r != pipeline::QueueResult::kOk) break;
    enqueueUpdate(std::move(record));
  }
  return true;
}

TimePoint UpdateWorker::RetryFailed() {
  TimePoint next = TimePoint::max();
  for (size_t id = 0; id < cache_.size(); ++id) {
    // A server whose last send failed holds a pause end; others hold min().
    if (held_until_[id] == TimePoint::min() || !cache_[id] || cache_[id]->empty()) continue;
    if (held_until_[id] <= Time->Now()) updateServer(static_cast<int64_t>(id));
    if (held_until_[id] != TimePoint::min()) next = std::min(next, held_until_[id]);
  }
  return next;
}

size_t UpdateWorker::RecordsToFill() const {
  const size_t batch = static_cast<size_t>(std::max<int64_t>(UpdateBatchSize, 1));
  size_t fewest = batch;
  for (const auto& slot : cache_) {
    const size_t have = slot ? slot->size() : 0;
    fewest = std::min(fewest, have >= batch ? size_t{1} : batch - have);
  }
  return fewest;
}

void UpdateWorker::NewMap(int64_t server_id) {
  auto& slot = cache_[static_cast<size_t>(server_id)];
  slot.emplace();
  slot->reserve(static_cast<size_t>(std::clamp<int64_t>(UpdateBatchSize, 0, kMaxReserve)));
}

void UpdateWorker::enqueueUpdate(api::FileTransferStatistic record) {
  if (logging::IsEnabled(logging::Level::kDebug)) {
    logging::Debug(fmt::format("Caching update {}", api::RecordForLog(record)));
  }
  const int64_t id = record.ServerId;
  if (id < 0 || id >= static_cast<int64_t>(cache_.size())) {
    logging::Error(fmt::format("Invalid ServerID: {}", id));
    return;
  }
  auto& slot = cache_[static_cast<size_t>(id)];
  if (!slot) NewMap(id);
  std::string key = record.FileId;
  (*slot)[std::move(key)] = std::move(record);
  if (static_cast<int64_t>(slot->size()) < UpdateBatchSize) return;
  if (held_until_[static_cast<size_t>(id)] > Time->Now()) return;  // a tick retries it
  updateServer(id);
}

void UpdateWorker::updateServer(int64_t server_id) {
  const size_t index = static_cast<size_t>(server_id);
  const std::string& url = ServerURLs[index];
  logging::Info("Sending status updates", {{"ServerId", server_id}, {"URL", url}});
  auto& slot = cache_[index];
  if (logging::IsEnabled(logging::Level::kDebug)) {
    logging::Debug("Update payload", {{"ServerId", server_id},
                                      {"URL", url},
                                      {"Updates", slot ? FormatUpdates(*slot) : "map[]"}});
  }
  api::FileTransferStatistics body = buildPayload(server_id);
  util::Status err;
  if (Delivery != nullptr) Delivery->SendStarted(server_id, Time->Now());
  const int64_t code = UpdateFilesStatusFunc(server_id, body, &err);
  if (err.ok() && code >= 200 && code <= 299) {
    NewMap(server_id);
    held_until_[index] = TimePoint::min();
    if (Delivery != nullptr) Delivery->SendSucceeded(server_id);
    return;
  }
  if (Delivery != nullptr) Delivery->SendFailed(server_id);
  logging::Fields fields{{"ServerId", server_id}, {"URL", url}, {"return_code", code}};
  if (!err.ok()) fields.emplace_back("error", err.message());
  logging::Error("Failed to send updates, will retry", fields);
  // With a timer, the next tick that is served retries: not a tick that is
  // already due, or a slow failing send would be followed by another at once.
  const bool timed = next_tick_ != TimePoint::max();
  held_until_[index] =
      timed || stopping_ ? TimePoint::max() : Time->Now() + kRetryPauseWithoutTimer;
  if (stopping_) failed_at_stop_[index] = true;
}

void UpdateWorker::updateAll() {
  for (size_t id = 0; id < cache_.size(); ++id) {
    // At the stop, a server whose send has failed then is not tried again.
    if (failed_at_stop_[id]) continue;
    if (cache_[id] && !cache_[id]->empty()) updateServer(static_cast<int64_t>(id));
  }
}

void UpdateWorker::WarnUndelivered() const {
  // After the last round only a server whose send failed then has records left.
  for (size_t id = 0; id < cache_.size(); ++id) {
    if (!cache_[id] || cache_[id]->empty()) continue;
    logging::Warning("Status updates not delivered before the stop are dropped",
                     {{"ServerId", static_cast<int64_t>(id)},
                      {"ServerName", id < ServerNames.size() ? ServerNames[id] : ""},
                      {"URL", ServerURLs[id]},
                      {"UpdateCount", static_cast<int64_t>(cache_[id]->size())}});
  }
}

api::FileTransferStatistics UpdateWorker::buildPayload(int64_t server_id) const {
  api::FileTransferStatistics body;
  body.ValidatorId = ValidatorID;
  const auto& slot = cache_[static_cast<size_t>(server_id)];
  if (slot) {
    body.Files.reserve(slot->size());
    for (const auto& [id, record] : *slot) body.Files.push_back(record);
  }
  return body;
}

}  // namespace updateworker
