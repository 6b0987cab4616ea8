// The stop of a script run: how a run, and every wait that its native
// modules make, ends once the worker's exit signal has been raised for a
// grace period, or once the run's own time budget (its deadline) has passed.
//
// The owner of a state (a script worker) makes one ScriptStop and registers
// it with WatchStop. From then on:
//   - ArmStopHook, called before each run, installs a count hook that looks
//     at the stop every few thousand instructions; once the grace has passed,
//     it ends the run (EndRunAtStop).
//   - Native waits (sockets, sleeps, database calls, HTTP) watch the stop
//     too: through descriptor() in poll with a time-out no later than
//     EndsAt(), or by polling Over() between short steps, and end the run
//     with EndRunAtStop once it is over.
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
// A script's own hook function runs with hooks off: one that never returns is
// beyond the stop.
//
// Thread-safety: a ScriptStop belongs to one state and its thread. The Event
// that it watches is shared; the deadline is set by the owner between runs
// and may be read from any thread (Over, EndsAt, deadline).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "pipeline/sync.h"

struct lua_State;

namespace luamods {

class RunWatchdog;

class ScriptStop {
 public:
  using Clock = std::chrono::steady_clock;

  // `stop` (may be null: nothing stops the runs) must outlive this object.
  ScriptStop(const pipeline::Event* stop, std::chrono::milliseconds grace);

  // A descriptor that polls readable once the stop is raised; -1 when there
  // is no stop (or no descriptor could be made; then waits look at Raised()
  // between slices of at most kPollSlice).
  int descriptor() const { return fd_; }
  bool Raised() const { return stop_ != nullptr && stop_->IsRaised(); }
  // Whether the stop has been raised for at least the grace.
  bool GraceOver() const;
  // When the grace ends. REQUIRES: Raised().
  Clock::time_point GraceEnd() const;

  // The run's deadline (its time budget); none: the run has no budget. Set
  // by the owner before a run and cleared after it.
  void set_deadline(std::optional<Clock::time_point> at);
  std::optional<Clock::time_point> deadline() const;
  bool DeadlinePassed() const;
  // Whether the run must end now: the grace is over or the deadline passed.
  bool Over() const { return GraceOver() || DeadlinePassed(); }
  // The earliest known moment at which Over() becomes true: the deadline,
  // or the grace's end once the stop is raised; none while neither is known.
  std::optional<Clock::time_point> EndsAt() const;
  std::chrono::milliseconds grace() const { return grace_; }
  const pipeline::Event* event() const { return stop_; }

  // The watchdog of the state's runs (luamods/run_watchdog.h), or null. Set
  // by the owner; it must outlive the state's runs.
  RunWatchdog* watchdog() const { return watchdog_; }
  void set_watchdog(RunWatchdog* w) { watchdog_ = w; }

  // The state's main thread (set by WatchStop).
  lua_State* main_thread() const { return main_thread_; }
  void set_main_thread(lua_State* L) { main_thread_ = L; }

  bool interrupted() const { return interrupted_; }
  void set_interrupted(bool v) { interrupted_ = v; }
  // Whether the interrupted run was ended by its deadline rather than the
  // stop; the owner's note, kept beside `interrupted`.
  bool timed_out() const { return timed_out_; }
  void set_timed_out(bool v) { timed_out_ = v; }

  // The longest single poll of a wait that cannot watch descriptor().
  static constexpr std::chrono::milliseconds kPollSlice{100};

 private:
  const pipeline::Event* stop_;
  std::chrono::milliseconds grace_;
  int fd_ = -1;
  // The deadline's time since the clock's epoch; kNoDeadline: none.
  static constexpr Clock::rep kNoDeadline = 0;
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  bool interrupted_ = false;
  bool timed_out_ = false;
  lua_State* main_thread_ = nullptr;
  RunWatchdog* watchdog_ = nullptr;
};

// Makes `stop` (which must outlive the state's runs) the stop of every later
// run of `L`; null removes it. REQUIRES: `L` is the state's main thread; run
// in protected mode.
void WatchStop(lua_State* L, ScriptStop* stop);

// The stop registered for `L`, or null.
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
