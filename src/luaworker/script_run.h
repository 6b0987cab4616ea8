// Running the validation script for one file in a worker's Lua state.
//
// The script is compiled on the first run that gets that far and the compiled
// chunk is kept in the state's registry; every run calls it afresh. Before each
// call the chunk's environment is set to the state's current globals, as a
// newly compiled chunk would have it, so a run cannot tell the difference
// (a failed compile is tried again by the next run).
//
// The chunk is named "<string>" (loaded as "=<string>"), so messages read
// `<string>:3: ...`. A runtime error's text carries the stack traceback
// (debug.traceback as it was when the state was prepared); a compile error's
// text is the compiler's message alone.
//
// Thread-safety: uses only `L`, which belongs to the calling thread.
#pragma once

#include <string_view>

#include "api/records.h"
#include "pipeline/sync.h"
#include "util/status.h"

struct lua_State;

namespace luaworker {

// Stores the message handler in the registry. Runs watch the stop of `L`'s
// context, if any (luamods/script_stop.h): each run arms the stop's hook
// afresh.
// REQUIRES: the standard libraries are open in `L`; run in protected mode;
// called once, before the first RunScriptForFile.
void PrepareScriptRuns(lua_State* L);

// Sets the global `env` to the table of `record`, replacing the previous one,
// then runs `script` without arguments, discarding its results. Returns the
// failure's text on any failure (conversion, compile, run). Leaves the stack
// empty.
util::Status RunScriptForFile(lua_State* L, std::string_view script,
                              const api::FileTransferStatistic& record);

}  // namespace luaworker
