// What the database client modules (sqlite3, mysql) share beyond
// scriptmod/module_support.h: a garbage collector kept in step with the
// connections that scripts forget to close.
//
// A database connection dropped without `close` is closed by its finaliser,
// but Lua 5.1 paces its collector by the memory that it manages itself and
// does not see the descriptors and buffers that a connection holds outside
// it. A script that opens one connection per file and never closes it could
// hold hundreds of descriptors between two collections (and several workers
// share one descriptor limit). So each kind of connection is counted per
// state: when the count of open ones reaches a limit, the next opening runs a
// full collection first, and the limit becomes twice the number still open
// (never below kMinHandleLimit). A script that really keeps many connections
// open pays an amortised constant cost; one that leaks keeps fewer than
// kMinHandleLimit, plus those that the collector frees in the meantime.
//
// Thread-safety: the metatables and counts live in the registry of `L` and
// are used only on the thread that owns the state.
#pragma once

#include "scriptmod/module_support.h"

namespace luamods {

// The modules' failure result (nil and a message), used unqualified here.
using scriptmod::PushFailure;

inline constexpr int kMinHandleLimit = 64;

// Counts one more open handle of the kind `kind`, after a full collection
// when the limit is reached. Call it just before opening; call ReleaseHandle
// when the opening fails.
// REQUIRES: `kind` is the address of an object with static storage, one per
// kind of handle; not called from a finaliser.
void ReserveHandle(lua_State* L, const void* kind);

// Counts one handle of the kind `kind` less (closed by a call or by its
// finaliser). Safe while the state is being closed.
void ReleaseHandle(lua_State* L, const void* kind);

}  // namespace luamods
