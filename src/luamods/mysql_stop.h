// The stop of a script run inside MariaDB Connector/C (luamods/script_stop.h).
// The connector blocks in its own reads and writes, so while a call on a
// connection is in progress (a MysqlStopWatch lives), the connection's socket
// is lent to the run's watchdog (luamods/run_watchdog.h), which shuts it down
// once the run is over (the stop's grace passed, or the run's deadline), and
// the call fails at once. The module then ends the run (CheckStop). A
// connection attempt has no socket to lend until it is made: the module
// connects through the connector's non-blocking interface and waits itself.
//
// Thread-safety: a MysqlStopWatch is made and destroyed on the state's thread.
#pragma once

#include <mysql.h>

#include <optional>

#include "luamods/run_watchdog.h"

struct lua_State;

namespace luamods {

// While it lives, the socket of `conn` is shut down once the run of `L` is
// over. Does nothing when `L` has no watchdog.
class MysqlStopWatch {
 public:
  MysqlStopWatch(lua_State* L, MYSQL* conn);
  MysqlStopWatch(const MysqlStopWatch&) = delete;
  MysqlStopWatch& operator=(const MysqlStopWatch&) = delete;

 private:
  std::optional<LentSocket> lent_;
};

}  // namespace luamods
