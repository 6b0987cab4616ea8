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

#include <chrono>
#include <string_view>

#include "api/records.h"
#include "pipeline/sync.h"
#include "util/status.h"

struct lua_State;

namespace luaworker {

// Ends runaway runs at a stop. While a run goes on, a count hook looks at
// `stop` every few thousand instructions; once it has seen it raised for
// `grace`, it ends the run, sets `interrupted`, and from then on fires at
// every instruction, so that a script catching the error with pcall cannot go
// on. No error handler of the script (xpcall) runs for it; the run fails with
// "error in error handling". Coroutines that the
// script makes inherit the hook. A run waiting inside a C function (a socket,
// a sleep) is ended when it is back in Lua code; a script that replaces the
// hook (debug.sethook) is not ended until its run ends.
struct RunInterrupt {
  const pipeline::Event* stop = nullptr;
  std::chrono::milliseconds grace{5000};
  bool interrupted = false;  // set by the hook; the caller clears it

  // The hook's own bookkeeping.
  bool stop_seen = false;
  std::chrono::steady_clock::time_point stop_seen_at;
};

// Makes every later RunScriptForFile of `L` watch `interrupt`, which must
// outlive the state's runs.
// REQUIRES: PrepareScriptRuns has run; run in protected mode.
void WatchForInterrupt(lua_State* L, RunInterrupt* interrupt);

// Stores the message handler in the registry.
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
