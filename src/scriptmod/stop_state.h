// The state of a script worker's stop: the exit signal that it watches, the
// grace that a run gets after it, the run's own deadline (its time budget),
// and what the last run saw. It lives in the
// state's ScriptContext (scriptmod/script_context.h), out of the scripts'
// reach; the mechanism that ends runs and waits with it is
// luamods/script_stop.h.
//
// Thread-safety: a ScriptStop belongs to one state and its thread. The Event
// that it watches is shared; the deadline is set by the owner between runs
// and may be read from any thread (Over, EndsAt, deadline), as the run's
// watchdog does (luamods/run_watchdog.h).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "pipeline/sync.h"

struct lua_State;

namespace scriptmod {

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

  // The state's main thread (set when the context makes the state).
  lua_State* main_thread() const { return main_thread_; }
  void set_main_thread(lua_State* L) { main_thread_ = L; }

  bool interrupted() const { return interrupted_; }
  void set_interrupted(bool v) { interrupted_ = v; }
  // Whether the interrupted run was ended by its deadline rather than the
  // stop; the owner's note, kept beside `interrupted`.
  bool timed_out() const { return timed_out_; }
  void set_timed_out(bool v) { timed_out_ = v; }
  // Whether a hook function of the script's own is running (luamods/
  // script_stop.cpp runs it with hooks on, and not again from inside itself).
  bool in_script_hook() const { return in_script_hook_; }
  void set_in_script_hook(bool v) { in_script_hook_ = v; }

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
  bool in_script_hook_ = false;
  lua_State* main_thread_ = nullptr;
};

}  // namespace scriptmod
