// What the file-policy modules keep outside Lua's allocator (OpenSSL's digest
// contexts, libmagic's heap, libarchive's readers), charged against the
// state's memory limit (scriptmod/script_memory.h) while they hold it.
//
//   - ChargeOrRaise(L, n): charges `n` bytes to the state of `L`, or raises
//     Lua's "not enough memory" when the limit refuses them. A state without
//     a context (tests, lua_open) has no limit: nothing is charged.
//   - Discharge(L, n): gives them back.
//   - ScopedCharge: a charge for the time of one call; given back by its
//     destructor, also when a Lua error unwinds the call.
//
// Thread-safety: works on the calling state only.
#pragma once

#include <cstddef>

struct lua_State;

namespace luapolicy {

// Returns whether anything was charged (false without a context).
bool ChargeOrRaise(lua_State* L, size_t n);
void Discharge(lua_State* L, size_t n);

class ScopedCharge {
 public:
  ScopedCharge(lua_State* L, size_t n) : L_(L), n_(ChargeOrRaise(L, n) ? n : 0) {}
  ~ScopedCharge() {
    if (n_ > 0) Discharge(L_, n_);
  }
  ScopedCharge(const ScopedCharge&) = delete;
  ScopedCharge& operator=(const ScopedCharge&) = delete;

 private:
  lua_State* L_;
  size_t n_;
};

}  // namespace luapolicy
