// The memory limit of a script worker's Lua state: an allocator that refuses
// to let the state's own allocations grow past a limit, so that one script
// (a global table that only grows is the common case) cannot take the
// machine's memory. A refused allocation fails as Lua's "not enough memory";
// the worker then replaces the state (luaworker/lua_worker.h).
//
// The limit comes from the environment variable VALIDATOR_SCRIPT_MEMORY_MB
// (whole MiB; 0 = no limit; default 1024). Memory that native modules keep
// outside the state (socket buffers, query results being built, HTTP bodies)
// is not counted here; their own caps bound it.
//
// Thread-safety: a ScriptMemory belongs to one state and its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace luaworker {

inline constexpr const char* kScriptMemoryVariable = "VALIDATOR_SCRIPT_MEMORY_MB";
inline constexpr uint64_t kDefaultScriptMemoryMiB = 1024;

// The limit in MiB from VALIDATOR_SCRIPT_MEMORY_MB: the default when it is
// unset; when it is not a whole number, the default and `*warning` set to a
// text that says so.
uint64_t ScriptMemoryMiBFromEnvironment(std::string* warning);

class ScriptMemory {
 public:
  // `limit_mib` 0: no limit.
  explicit ScriptMemory(uint64_t limit_mib) : limit_(limit_mib * 1024 * 1024) {}

  // lua_Alloc, with `ud` a ScriptMemory.
  static void* Alloc(void* ud, void* ptr, size_t osize, size_t nsize);

  size_t used() const { return used_; }
  // Whether an allocation was refused since the last Reset.
  bool refused() const { return refused_; }
  void ClearRefused() { refused_ = false; }

 private:
  uint64_t limit_;
  size_t used_ = 0;
  bool refused_ = false;
};

}  // namespace luaworker
