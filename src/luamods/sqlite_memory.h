// The heap of a script's SQLite connection, counted against the script's
// memory limit (scriptmod/script_memory.h). SQLite allocates from one
// process-wide heap, but it can say what each connection holds: its page
// caches (all of an in-memory database lives there), its schema and its
// prepared statements. A DbCharge charges that figure to the state's limit:
// while a query runs (from the progress handler, every 1000 virtual machine
// steps, so a statement overshoots by at most what 1000 steps allocate) and
// after it. A refused charge interrupts the statement (SQLite then rolls it
// back, and an explicit transaction with it); the module frees the pages it
// no longer needs and fails the call with "not enough memory". One value
// (a string or blob being built) may be at most the limit's size
// (SQLITE_LIMIT_LENGTH), so no single step holds more than that outside the
// connection's counted figure.
//
// Thread-safety: as the client that owns it: one state, one thread.
#pragma once

#include <cstddef>

struct lua_State;
struct sqlite3;

namespace scriptmod {
class ScriptMemory;
}

namespace luamods {

// What one connection has charged. Trivially destructible (it lives in a
// Lua userdata).
struct DbCharge {
  scriptmod::ScriptMemory* memory = nullptr;  // null: nothing is charged
  sqlite3* db = nullptr;
  size_t charged = 0;
  bool refused = false;  // a charge was refused since the last Clear
};

// Starts charging `db`'s heap to the limit of `L`'s state (nothing when the
// state has no context or no limit) and caps one value at the limit's size.
void StartCharging(lua_State* L, sqlite3* db, DbCharge* charge);

// Charges (or gives back) the difference between what the connection holds
// now and what is charged; false, with charge->refused set, when the limit
// refuses the growth (what was charged before stays charged).
bool UpdateCharge(DbCharge* charge);

// After a refused charge (and the statement's rollback): frees the pages that
// the connection no longer needs, charges or gives back the difference as
// far as the limit allows, and clears `refused`.
void SettleAfterRefusal(DbCharge* charge);

// Gives back everything charged; for a connection about to close.
void StopCharging(DbCharge* charge);

}  // namespace luamods
