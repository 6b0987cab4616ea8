// The memory limit of a script worker's Lua state: the accounting behind the
// state's allocator (scriptmod/script_context.h), which refuses to let the
// state's own allocations grow past a limit, so that one script (a global
// table that only grows is the common case) cannot take the machine's memory.
// A refused allocation fails as Lua's "not enough memory"; the worker then
// replaces the state (luaworker/lua_worker.h).
//
// Blocks come from malloc, and the limit counts the sizes that Lua asks for,
// and what native modules Charge. Memory that they keep without charging it
// (socket buffers, query results being built, HTTP bodies, the context's
// spare blocks) is not counted here; their own caps bound it.
//
// Thread-safety: a ScriptMemory belongs to one state and its thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scriptmod {

class ScriptMemory {
 public:
  // `limit_mib` 0: no limit.
  explicit ScriptMemory(uint64_t limit_mib) : limit_(limit_mib * 1024 * 1024) {}

  // lua_Alloc's job for this state: frees `ptr` when `nsize` is 0, else
  // resizes it (or allocates when `ptr` is null). Returns null, keeping the
  // old block, when the limit refuses the growth or there is no memory.
  void* Allocate(void* ptr, size_t osize, size_t nsize);

  // Memory that a native module keeps for the state outside Lua's allocator
  // (a decompression window, a parser's buffers), counted against the same
  // limit: Charge takes `n` bytes, or refuses them (false, and refused() is
  // set, as for Lua's own allocations) when they would pass the limit;
  // Discharge gives back what a Charge took.
  bool Charge(size_t n);
  void Discharge(size_t n) { used_ -= n; }

  uint64_t limit() const { return limit_; }
  size_t used() const { return used_; }
  // Whether an allocation was refused since the last ClearRefused.
  bool refused() const { return refused_; }
  void ClearRefused() { refused_ = false; }

 private:
  uint64_t limit_;
  size_t used_ = 0;
  bool refused_ = false;
};

}  // namespace scriptmod
