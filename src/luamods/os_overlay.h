// The os and io functions that end the process or start processes, as a
// validation script sees them in the daemon.
//
//   os.exit([code])   raises the error "os.exit is not available to
//                     validation scripts": the run fails like any script
//                     error. (The interpreter's would end the daemon with
//                     every other worker's runs and every verdict not yet
//                     sent, and, with several workers exiting at once, run
//                     the exit handlers under the other threads.) The test
//                     runner keeps the interpreter's os.exit.
//   os.execute([cmd]) runs "/bin/sh -c cmd" and returns its wait status,
//                     as the interpreter's (system()) does; without `cmd`, 1.
//   io.popen(cmd [, mode])
//                     the same child with a pipe as its standard output
//                     (mode "r", the default) or input ("w"); returns an io
//                     file whose close waits for the child and returns true,
//                     or nil, "cmd: reason" and the error number when the
//                     child cannot be started, as the interpreter's does.
//
// Each child leads a process group of its own, starts with default signal
// dispositions and an empty signal mask (LuaSocket ignores SIGPIPE
// process-wide), and is registered with the run's watchdog
// (luamods/run_watchdog.h): once the run is over (stop or budget) its group
// is ended, so that waits for it and reads from its pipe return, and every
// child a run started is ended with the run. The waits in os.execute and in
// a popen file's close watch the stop themselves and end the run.
//
// Thread-safety: runs on the thread that owns the state.
#pragma once

struct lua_State;

namespace luamods {

inline constexpr const char* kOsExitRefused = "os.exit is not available to validation scripts";

// Replaces os.execute and io.popen, and os.exit unless `keep_exit`.
// REQUIRES: the os and io libraries are open in `L`; run in protected mode.
void OverlayOs(lua_State* L, bool keep_exit);

}  // namespace luamods
