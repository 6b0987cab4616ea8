// What a script worker keeps for its Lua state between files, in one place:
// the ScriptContext. The worker makes one context, makes its state with
// NewState (the context is the state's allocator), and owns both; native
// modules find the context of the state they run in with ContextOf and
// borrow from it.
//
// Where it lives: the context is the user data of the state's allocator
// (lua_getallocf), not a registry entry. Lua code cannot reach it (the
// registry is open to scripts through debug.getregistry, and a script that
// deleted an entry there could switch its stop off); ContextOf finds it for
// every thread (coroutine) of the state, as cheaply as a field read.
//
// What the worker owns, and when each piece is freed:
//   memory()             the state's memory limit and the bytes in use
//                        (scriptmod/script_memory.h). Every block of the
//                        state is counted here, and what native modules
//                        Charge for it; it lives with the context.
//   stop()               the stop of the state's runs (scriptmod/
//                        stop_state.h; its mechanism: luamods/script_stop.h).
//                        Lives with the context.
//   icap_block()         spare blocks (scriptmod/spare_block.h) that modules
//   decryption_record()  borrow for one file and give back: the icap block
//                        reader's buffer (up to one ltn12.BLOCKSIZE) and the
//                        unprotect module's engine record (about 130 KiB).
//                        Kept from one file to the next while files wait;
//                        freed by Trim(), which the worker calls when its
//                        queue is empty, and by the destructor.
//   watchdog()           the runs' watchdog thread (luamods/run_watchdog.h),
//                        which reaches what the stop's own checks cannot
//                        (children, sockets inside libraries, blocking system
//                        calls); set by the worker, joined and freed by the
//                        destructor.
// A state that the worker replaces (after its memory limit) is closed and a
// new one made from the same context: all of the above stays.
//
// A state made otherwise (tests, lua_open) has no context: ContextOf returns
// null, and modules then do without (no stop, no spares).
//
// Thread-safety: a context belongs to its worker's thread, like the state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "pipeline/sync.h"
#include "scriptmod/script_memory.h"
#include "scriptmod/spare_block.h"
#include "scriptmod/stop_state.h"

struct lua_State;

namespace scriptmod {

// A native helper that a module makes for a state and the context owns (the
// module's own type derives from it).
class ContextHelper {
 public:
  virtual ~ContextHelper() = default;
};

class ScriptContext {
 public:
  // `memory_limit_mib` 0: no limit. `stop` (may be null: nothing stops the
  // runs) must outlive the context.
  ScriptContext(uint64_t memory_limit_mib, const pipeline::Event* stop,
                std::chrono::milliseconds grace);
  // REQUIRES: every state made by NewState is closed.
  ~ScriptContext();
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;

  // A new Lua state whose allocator is this context (nothing opened in it);
  // the stop's main thread. Null when there is no memory. The caller closes
  // it (lua_close) before the context goes.
  lua_State* NewState();

  ScriptMemory& memory() { return memory_; }
  ScriptStop& stop() { return stop_; }
  SpareBlock& icap_block() { return icap_block_; }
  SpareBlock& decryption_record() { return decryption_record_; }

  // The runs' watchdog, null until the owner sets it.
  ContextHelper* watchdog() const { return watchdog_.get(); }
  void set_watchdog(std::unique_ptr<ContextHelper> watchdog) { watchdog_ = std::move(watchdog); }

  // Frees the spare blocks, for a worker about to wait with nothing to do.
  void Trim();

 private:
  static void* Alloc(void* ud, void* ptr, size_t osize, size_t nsize);
  friend ScriptContext* ContextOf(lua_State* L);

  ScriptMemory memory_;
  ScriptStop stop_;
  SpareBlock icap_block_;
  SpareBlock decryption_record_;
  // Last: it watches the stop's event until it is joined.
  std::unique_ptr<ContextHelper> watchdog_;
};

// The context of the state that `L` (any of its threads) belongs to; null for
// a state that no context made.
ScriptContext* ContextOf(lua_State* L);

}  // namespace scriptmod
