// The file record as the script's `env` table.
//
// FileRecordValue gives the record as a generic Any record (its seventeen
// fields in declaration order, none with a script key), so that
// ToLValue(L, MakeRef(FileRecordValue(f))) makes the `env` table by the general
// rules. PushFileTransferStatistic makes exactly the same table directly, for
// the per-file path of the script workers.
//
// Thread-safety: no state; `L` must belong to the calling thread.
#pragma once

#include "api/records.h"
#include "luaconv/any.h"

struct lua_State;

namespace luaconv {

// The record as an Any holding a Record of type "FileTransferStatistic".
Any FileRecordValue(const api::FileTransferStatistic& f);

// Pushes a new table with the record's seventeen fields keyed by field name,
// added in declaration order: numbers for the integers, a boolean for NewFile,
// strings for the texts. Fails only by raising a Lua error (out of memory, no
// room on the stack).
// REQUIRES: run inside a protected call (lua_pcall or lua_cpcall).
void PushFileTransferStatistic(lua_State* L, const api::FileTransferStatistic& f);

}  // namespace luaconv
