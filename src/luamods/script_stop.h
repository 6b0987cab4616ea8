// The stop of a script run: how a run, and every wait that its native
// modules make, ends once the worker's exit signal has been raised for a
// grace period, or once the run's own time budget (its deadline) has passed.
//
// The stop's state (scriptmod/stop_state.h) lives in the ScriptContext that
// the owner of a state (a script worker) makes the state with (scriptmod/
// script_context.h): out of the scripts' reach, so no script can switch it
// off (the registry is open to scripts through debug.getregistry). From
// then on:
//   - ArmStopHook, called before each run, installs a count hook that looks
//     at the stop every few thousand instructions; once the grace has passed
//     or the deadline is reached (Over()), it ends the run (EndRunAtStop).
//   - Native waits (sockets, sleeps, database calls, HTTP) watch the stop
//     too: through descriptor() in poll with a time-out no later than
//     EndsAt(), or by polling Over() between short steps, and end the run
//     with EndRunAtStop once it is over.
//   - What neither reaches (children, sockets inside a library, system calls
//     that block) is the run's watchdog's (luamods/run_watchdog.h).
//   - debug.sethook is wrapped (WrapDebugSethook) so that a script's own hook
//     runs beside the stop's check instead of replacing it.
//
// EndRunAtStop sets `interrupted`, makes the hook fire at every instruction
// (so a script that catches the error with pcall cannot go on) and ends the
// innermost protected call the way a failing error handler does: no error
// handler of the script (xpcall) runs for it, and the call fails with "error
// in error handling". The owner sees `interrupted` after the run, logs its
// warning and sends no record for the file.
//
// A script's own hook function, and a __gc metamethod, run with hooks off:
// one that never returns is beyond the stop; the stop's last resort bounds
// it (service/validator_main.h).
//
// Thread-safety: a ScriptStop belongs to one state and its thread; only the
// Event that it watches is shared, and GraceOver/GraceEnd read only that.
#pragma once

#include "scriptmod/stop_state.h"

struct lua_State;

namespace luamods {

using scriptmod::ScriptStop;

// The stop of `L`'s state (any of its threads): the one in its ScriptContext;
// null for a state that no context made.
ScriptStop* StopOf(lua_State* L);

// Installs the stop's count hook on `L` for the next run (replacing whatever
// hook the previous run left). Does nothing without a registered stop.
void ArmStopHook(lua_State* L);

// Ends the current run of `L` as described above. Never returns.
// REQUIRES: StopOf(L) is not null; called from a C function or hook of a run.
[[noreturn]] void EndRunAtStop(lua_State* L);

// When the stop of `L` is over (grace passed or deadline reached), ends the
// run; else returns. Native code calls it after a wait that ended on the stop.
void CheckStop(lua_State* L);

// Replaces debug.sethook with a wrapper: a hook that a script sets (for any
// thread) runs, and the stop's count check keeps running beside it;
// debug.sethook() with no hook restores the stop's hook alone. debug.gethook
// keeps working for the mask and count. REQUIRES: the debug library is open;
// run in protected mode.
void WrapDebugSethook(lua_State* L);

}  // namespace luamods
