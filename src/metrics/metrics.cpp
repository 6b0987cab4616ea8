/*
 * Keeps the daemon's running figures as atomics that its threads update and readers load without a
 * lock. Most event methods find their server's counters through At and skip them when the index is
 * out of range. FileReceived leaves a time stamp in a fixed-size hash table; VerdictAccepted takes
 * it out again and feeds the elapsed time to a histogram. The script problem, the queue probe and
 * the delivery pointer are not atomics, so two mutexes guard them.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <utility>

namespace metrics {
namespace {

// Relaxed order keeps each counter exact but promises nothing between counters: a reader may see
// one update of an event before another.
constexpr auto kRelaxed = std::memory_order_relaxed;

int64_t NowNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t SteadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The loop stops short of the last entry, so that slot collects every status not listed before it.
size_t VerdictIndex(std::string_view status) {
  for (size_t i = 0; i + 1 < kVerdictStatuses.size(); ++i) {
    if (kVerdictStatuses[i] == status) return i;
  }
  return kVerdictStatuses.size() - 1;  // "other"
}

// Stamp layout: tag in the top 24 bits, milliseconds since start below.
constexpr int kTagShift = 40;
// 40 bits of milliseconds last about 34 years before the time would wrap.
constexpr uint64_t kMsMask = (uint64_t{1} << kTagShift) - 1;

}  // namespace

void DurationHistogram::Observe(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  // The first bound not below the duration, so one equal to a bound counts in that bound's bucket.
  // Longer than every bound gives kBounds.size(), the overflow bucket. The bounds must be
  // ascending.
  const size_t i = static_cast<size_t>(std::lower_bound(kBounds.begin(), kBounds.end(), seconds) -
                                       kBounds.begin());
  counts_[i].fetch_add(1, kRelaxed);
  // A negative duration adds 0; cast unclamped, it would wrap to a huge sum.
  sum_ns_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)), kRelaxed);
}

DurationHistogram::Snapshot DurationHistogram::Read() const {
  Snapshot s;
  uint64_t running = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    // Buckets are stored separately and summed here: counts of 2, 0, 3 read as 2, 2, 5.
    running += counts_[i].load(kRelaxed);
    s.cumulative[i] = running;
  }
  s.sum_seconds = static_cast<double>(sum_ns_.load(kRelaxed)) / 1e9;
  return s;
}

std::string_view PollFailureName(PollFailure f) {
  switch (f) {
    case PollFailure::kTransport:
      return "transport";
    case PollFailure::kHttpStatus:
      return "http_status";
    case PollFailure::kBadAnswer:
      return "bad_answer";
    case PollFailure::kCount:
      break;
  }
  return "other";
}

Metrics::Metrics(size_t servers, DaemonInfo info)
    : server_count_(servers),
      info_(std::move(info)),
      servers_(new ServerCounters[servers]),
      start_wall_(std::chrono::system_clock::now()),
      start_steady_(std::chrono::steady_clock::now()),
      stamps_(new std::atomic<uint64_t>[kStampSlots]) {
  // Zero marks a free slot, so the table must be cleared before the first FileReceived.
  for (size_t i = 0; i < kStampSlots; ++i) stamps_[i].store(0, kRelaxed);
}

ServerCounters* Metrics::At(int64_t server) {
  if (server < 0 || static_cast<uint64_t>(server) >= server_count_) return nullptr;
  return &servers_[static_cast<size_t>(server)];
}

void Metrics::QueryStarted(int64_t server) {
  // The flag is up from an answer that lists files until the next query starts, which is how a
  // worker busy queueing is told from a stuck one.
  if (ServerCounters* s = At(server)) s->putting.store(false, kRelaxed);
}

void Metrics::QueryOk(int64_t server, size_t files) {
  ServerCounters* s = At(server);
  if (s == nullptr) return;
  s->polls_ok.fetch_add(1, kRelaxed);
  s->files_received.fetch_add(files, kRelaxed);
  // The wall clock gives a time of day; the steady one gives an age that clock adjustments cannot
  // distort.
  s->last_ok_poll_unix_ns.store(NowNs(std::chrono::system_clock::now()), kRelaxed);
  s->last_ok_poll_steady_ns.store(SteadyNs(std::chrono::steady_clock::now()), kRelaxed);
  if (files > 0) s->putting.store(true, kRelaxed);
}

void Metrics::QueryFailed(int64_t server, PollFailure why) {
  ServerCounters* s = At(server);
  // kCount is also the bound of the array index below.
  if (s == nullptr || why >= PollFailure::kCount) return;
  s->polls_failed[static_cast<size_t>(why)].fetch_add(1, kRelaxed);
}

// Mixes the server in, so that equal file ids on two servers get different keys. The shifts and
// multiplications spread the hash over both the high bits, used as tag, and the low bits, used as
// slot.
uint64_t Metrics::StampKey(int64_t server, std::string_view file_id) const {
  uint64_t h = std::hash<std::string_view>()(file_id);
  h ^= static_cast<uint64_t>(server) * 0x9e3779b97f4a7c15ULL;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  return h;
}

void Metrics::FileReceived(int64_t server, std::string_view file_id) {
  const uint64_t key = StampKey(server, file_id);
  const uint64_t tag = (key >> kTagShift) | 1;  // never 0: 0 marks an empty slot
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start_steady_)
                      .count();
  // Received 1500 ms after the start, a file stores its tag above bit 40 and 1500 below.
  const uint64_t stamp = (tag << kTagShift) | (static_cast<uint64_t>(ms) & kMsMask);
  // The first free slot of the key's few; when all are taken, the first.
  const size_t home = key & (kStampSlots - 1);
  // The mask wraps the probe round the table's end, which needs kStampSlots to be a power of two.
  // The exchange fails if another thread has just filled the slot, and the search moves on.
  for (size_t i = 0; i < kStampProbe; ++i) {
    uint64_t empty = 0;
    std::atomic<uint64_t>& slot = stamps_[(home + i) & (kStampSlots - 1)];
    if (slot.load(kRelaxed) == 0 && slot.compare_exchange_strong(empty, stamp, kRelaxed)) return;
  }
  // The file whose stamp is overwritten loses only its timing; its verdict is still counted.
  stamps_[home].store(stamp, kRelaxed);
}

void Metrics::ScriptStarted() { busy_scripts_.fetch_add(1, kRelaxed); }

void Metrics::ScriptFinished(int64_t server, std::chrono::nanoseconds took, ScriptOutcome outcome) {
  // Done before the server is looked up, so an unknown index cannot leave the gauge raised. Each
  // call must follow one ScriptStarted.
  busy_scripts_.fetch_sub(1, kRelaxed);
  script_duration_.Observe(took);
  ServerCounters* s = At(server);
  if (s == nullptr) return;
  if (outcome == ScriptOutcome::kFailed) s->script_failures.fetch_add(1, kRelaxed);
  if (outcome == ScriptOutcome::kInterrupted) s->scripts_interrupted.fetch_add(1, kRelaxed);
}

void Metrics::RunEnded(int64_t server, bool with_verdict,
                       std::chrono::steady_clock::time_point at) {
  ServerCounters* s = At(server);
  if (s == nullptr) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // Moves on every run, while the verdict time below moves only on runs with one; comparing the
  // two shows whether recent runs all ended without a verdict.
  s->last_run_end_steady_ns.store(now, kRelaxed);
  if (with_verdict) {
    s->last_verdict_run_steady_ns.store(now, kRelaxed);
  } else {
    s->runs_without_verdict.fetch_add(1, kRelaxed);
  }
}

void Metrics::UpdateSent(int64_t server, bool accepted, size_t records) {
  ServerCounters* s = At(server);
  if (s == nullptr) return;
  if (!accepted) {
    s->update_sends_failed.fetch_add(1, kRelaxed);
    return;
  }
  s->update_sends_ok.fetch_add(1, kRelaxed);
  s->records_sent.fetch_add(records, kRelaxed);
  s->last_ok_update_unix_ns.store(NowNs(std::chrono::system_clock::now()), kRelaxed);
}

void Metrics::VerdictAccepted(int64_t server, std::string_view status, std::string_view file_id) {
  ServerCounters* s = At(server);
  if (s == nullptr) return;
  // Progress reports are not verdicts: the file's clock runs on.
  if (status == kProgressStatus) {
    s->progress_reports.fetch_add(1, kRelaxed);
    return;
  }
  // Counted even when no stamp is found.
  s->verdicts[VerdictIndex(status)].fetch_add(1, kRelaxed);
  const uint64_t key = StampKey(server, file_id);
  const uint64_t tag = (key >> kTagShift) | 1;
  const size_t home = key & (kStampSlots - 1);
  uint64_t stamp = 0;
  for (size_t i = 0; i < kStampProbe && stamp == 0; ++i) {
    std::atomic<uint64_t>& slot = stamps_[(home + i) & (kStampSlots - 1)];
    uint64_t seen = slot.load(kRelaxed);
    // Only the first verdict of a file is timed: the slot is emptied.
    if ((seen >> kTagShift) == tag && slot.compare_exchange_strong(seen, 0, kRelaxed)) {
      // A successful exchange leaves `seen` at the old stamp, never 0 because its tag is odd. Of
      // two threads racing for one slot, only one gets it.
      stamp = seen;
    }
  }
  if (stamp == 0) return;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start_steady_)
                          .count();
  // Stamped at 1500 and accepted at 4200 gives 2700 ms.
  const int64_t took = now_ms - static_cast<int64_t>(stamp & kMsMask);
  receive_to_accept_.Observe(std::chrono::milliseconds(std::max<int64_t>(took, 0)));
}

void Metrics::SetScriptProblem(std::string problem) {
  util::MutexLock lock(&script_mu_);
  script_problem_ = std::move(problem);
}

std::string Metrics::ScriptProblem() const {
  util::MutexLock lock(&script_mu_);
  // Returns a copy made under the lock, so a later SetScriptProblem cannot change it.
  return script_problem_;
}

void Metrics::SetQueueProbe(QueueProbe probe) {
  util::MutexLock lock(&probe_mu_);
  probe_ = std::move(probe);
}

void Metrics::ReadQueues(int64_t* work, int64_t* update) const {
  *work = 0;
  *update = 0;
  util::MutexLock lock(&probe_mu_);
  // Runs under the lock, so once SetQueueProbe returns, the former probe is no longer running or
  // called. Without a probe both depths stay 0.
  if (probe_) probe_(work, update);
}

void Metrics::SetDelivery(const pipeline::DeliveryState* delivery) {
  util::MutexLock lock(&probe_mu_);
  // Only the pointer is kept: the object must live until another pointer or null is set here.
  delivery_ = delivery;
}

std::optional<std::chrono::steady_clock::time_point> Metrics::UndeliveredSince(
    size_t server) const {
  // Held through the call to TriedSince, so SetDelivery cannot return while the former object is
  // still being read.
  util::MutexLock lock(&probe_mu_);
  if (delivery_ == nullptr) return std::nullopt;
  return delivery_->TriedSince(static_cast<int64_t>(server));
}

}  // namespace metrics
