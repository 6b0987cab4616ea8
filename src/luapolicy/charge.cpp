/*
 * Books bytes against the memory account of the state's context. Callers must keep the returned
 * flag, because Discharge itself does not check that a charge was made.
 */
#include "luapolicy/charge.h"

#include "luamods/alloc_guard.h"
#include "scriptmod/script_context.h"

namespace luapolicy {

bool ChargeOrRaise(lua_State* L, size_t n) {
  scriptmod::ScriptContext* context = scriptmod::ContextOf(L);
  if (context == nullptr) return false;
  if (!context->memory().Charge(n)) luamods::RaiseOutOfMemory(L);
  return true;
}

void Discharge(lua_State* L, size_t n) {
  if (scriptmod::ScriptContext* context = scriptmod::ContextOf(L)) context->memory().Discharge(n);
}

}  // namespace luapolicy
