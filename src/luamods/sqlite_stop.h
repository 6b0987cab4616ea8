// The stop of a script run inside SQLite (luamods/script_stop.h): a running
// statement and a wait for another connection's lock both end once the stop's
// grace has passed; the sqlite3 module then ends the run (CheckStop).
//
// Thread-safety: as the client that owns the BusyWait: one state, one thread.
#pragma once

#include <chrono>

#include "luamods/script_stop.h"
#include "luamods/sqlite_memory.h"

struct sqlite3;

namespace luamods {

// A client's busy time-out and the stop of the query in progress.
struct BusyWait {
  int timeout_ms = 0;                             // 0: a locked database fails at once
  ScriptStop* stop = nullptr;                     // set while a query runs
  std::chrono::steady_clock::time_point started;  // of the current wait
  DbCharge* charge = nullptr;  // the connection's heap charge, if counted
};

// Installs, in place of sqlite3_busy_timeout, a busy handler that waits up
// to busy->timeout_ms (read at each wait, so set_timeout may change it) in
// short sleeps that wake on busy->stop, and gives up at its grace.
// `busy` must outlive `db`'s use.
void WatchStopWhileBusy(sqlite3* db, BusyWait* busy);

// While it lives, a query on `db` watches the stop of `L`: busy->stop is set,
// and a progress handler interrupts the statement (SQLITE_INTERRUPT) once the
// grace has passed, or once busy->charge (when set) is refused by the memory
// limit (luamods/sqlite_memory.h).
class QueryStopWatch {
 public:
  QueryStopWatch(lua_State* L, sqlite3* db, BusyWait* busy);
  ~QueryStopWatch();
  QueryStopWatch(const QueryStopWatch&) = delete;
  QueryStopWatch& operator=(const QueryStopWatch&) = delete;

 private:
  sqlite3* db_;
  BusyWait* busy_;
};

}  // namespace luamods
