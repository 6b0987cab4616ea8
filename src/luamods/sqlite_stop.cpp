/*
 * Two SQLite callbacks share one BusyWait: Busy paces the wait for a lock, and Progress looks in
 * on a running statement. QueryStopWatch fills in the stop for one query and removes it
 * afterwards, so outside a query Busy obeys only the time-out.
 */
#include "luamods/sqlite_stop.h"

#include <poll.h>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>

#include "luamods/socket_stream.h"

namespace luamods {
namespace {

// Virtual machine steps between two looks at the stop.
constexpr int kProgressSteps = 1000;

// Sleeps between tries for a lock, in ms, as SQLite's own busy handler.
constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

// Returning 1 makes SQLite try the lock again, 0 makes it give up. With a time-out of 10 ms the
// sleeps are about 1, 2, 5 and then 2 ms, the delay of 10 being cut to what remains.
int Busy(void* ctx, int count) {
  auto* busy = static_cast<BusyWait*>(ctx);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) busy->started = now;
  if (busy->stop != nullptr && busy->stop->Over()) return 0;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - busy->started).count();
  if (elapsed >= busy->timeout_ms) return 0;
  const int delay = kDelays[std::min<size_t>(static_cast<size_t>(count), std::size(kDelays) - 1)];
  const double ms = static_cast<double>(std::min<long long>(delay, busy->timeout_ms - elapsed));
  pollfd nothing{-1, 0, 0};
  WaitReady(&nothing, Deadline::After(ms / 1000).WithStop(busy->stop));
  return 1;
}

int Progress(void* ctx) {
  auto* busy = static_cast<BusyWait*>(ctx);
  if (busy->stop != nullptr && busy->stop->Over()) return 1;
  if (busy->charge != nullptr && !UpdateCharge(busy->charge)) return 1;
  return 0;
}

bool Watched(const BusyWait* busy) {
  return busy->stop != nullptr || (busy->charge != nullptr && busy->charge->memory != nullptr);
}

}  // namespace

void WatchStopWhileBusy(sqlite3* db, BusyWait* busy) { sqlite3_busy_handler(db, Busy, busy); }

QueryStopWatch::QueryStopWatch(lua_State* L, sqlite3* db, BusyWait* busy) : db_(db), busy_(busy) {
  busy_->stop = StopOf(L);
  if (Watched(busy_)) sqlite3_progress_handler(db_, kProgressSteps, Progress, busy_);
}

QueryStopWatch::~QueryStopWatch() {
  // Watched reads busy_->stop, so the handler has to go before the stop is cleared; otherwise,
  // with no charge, it would stay installed.
  if (Watched(busy_)) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  busy_->stop = nullptr;
}

}  // namespace luamods
