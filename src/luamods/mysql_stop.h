// The stop of a script run inside MariaDB Connector/C (luamods/script_stop.h).
// The connector blocks in its own reads and writes, so each state that uses
// the mysql module gets a watcher thread (owned by the state's ScriptContext,
// scriptmod/script_context.h, and joined when it goes): while a call on a connection is in
// progress (a MysqlStopWatch lives), the watcher shuts the connection's socket
// down once the stop's grace has passed, and the call fails at once. The
// module then ends the run (CheckStop). A connection attempt has no socket to
// shut down until it is made: it is bounded by the client's own time-out.
//
// Thread-safety: a MysqlStopWatch is made and destroyed on the state's
// thread; the watcher thread only ever shuts down a registered socket, under
// a lock that the unregistering thread takes before it may close it.
#pragma once

#include <mysql.h>

struct lua_State;

namespace luamods {

class MysqlWatcher;

// While it lives, the socket of `conn` is shut down once the stop of `L` has
// passed its grace. Does nothing when `L` has no stop.
class MysqlStopWatch {
 public:
  MysqlStopWatch(lua_State* L, MYSQL* conn);
  ~MysqlStopWatch();
  MysqlStopWatch(const MysqlStopWatch&) = delete;
  MysqlStopWatch& operator=(const MysqlStopWatch&) = delete;

 private:
  MysqlWatcher* watcher_ = nullptr;
};

}  // namespace luamods
