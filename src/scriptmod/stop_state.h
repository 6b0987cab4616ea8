// The state of a script worker's stop: the exit signal that it watches, the
// grace that a run gets after it, and what the last run saw. It lives in the
// state's ScriptContext (scriptmod/script_context.h), out of the scripts'
// reach; the mechanism that ends runs and waits with it is
// luamods/script_stop.h.
//
// Thread-safety: a ScriptStop belongs to one state and its thread; only the
// Event that it watches is shared, and GraceOver/GraceEnd read only that.
#pragma once

#include <chrono>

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
  std::chrono::milliseconds grace() const { return grace_; }
  const pipeline::Event* event() const { return stop_; }

  // The state's main thread (set when the context makes the state).
  lua_State* main_thread() const { return main_thread_; }
  void set_main_thread(lua_State* L) { main_thread_ = L; }

  bool interrupted() const { return interrupted_; }
  void set_interrupted(bool v) { interrupted_ = v; }

  // The longest single poll of a wait that cannot watch descriptor().
  static constexpr std::chrono::milliseconds kPollSlice{100};

 private:
  const pipeline::Event* stop_;
  std::chrono::milliseconds grace_;
  int fd_ = -1;
  bool interrupted_ = false;
  lua_State* main_thread_ = nullptr;
};

}  // namespace scriptmod
