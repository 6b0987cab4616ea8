// Hooks inside hooks and finalisers. Lua 5.1 runs a hook function, and a
// __gc metamethod, with the running thread's hooks off (its private
// allowhook flag), so the stop's count hook (luamods/script_stop.h) cannot
// end a script's hook function or finaliser that loops. SetHooksAllowed turns
// them back on for a thread: the stop's wrapper of debug.sethook does it
// while a script's hook function runs, and the run's watchdog
// (luamods/run_watchdog.h) does it from its signal for a finaliser on the
// state's main thread once the run is over.
//
// The flag is a byte of the interpreter's private lua_State record (the
// static Lua 5.1 library that we link). Its place is found once, by a probe
// on a state of its own: a hook set through the API is looked for in the
// record's bytes, the fields beside it are checked against the mask and
// count set, and the byte must read 1 outside a hook and 0 inside one. When
// the probe fails, HooksGateable() is false, SetHooksAllowed does nothing,
// and such runs stay beyond the stop (its last resort bounds them).
//
// Thread-safety: HooksGateable may be called from any thread (the probe runs
// once); SetHooksAllowed only on the thread that runs `L`, also from a
// signal handler, and only after HooksGateable has been called once.
#pragma once

struct lua_State;

namespace luamods {

bool HooksGateable();

// Sets the running-hooks flag of the thread `L`. Async-signal-safe.
void SetHooksAllowed(lua_State* L, bool allowed);

}  // namespace luamods
