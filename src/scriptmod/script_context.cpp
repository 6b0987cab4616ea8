#include "scriptmod/script_context.h"

#include <lua.hpp>

namespace scriptmod {

ScriptContext::ScriptContext(uint64_t memory_limit_mib, const pipeline::Event* stop,
                             std::chrono::milliseconds grace)
    : memory_(memory_limit_mib), stop_(stop, grace) {}

ScriptContext::~ScriptContext() = default;

lua_State* ScriptContext::NewState() {
  lua_State* L = lua_newstate(Alloc, this);
  if (L != nullptr) stop_.set_main_thread(L);
  return L;
}

void ScriptContext::Trim() {
  icap_block_.Free();
  decryption_record_.Free();
}

void* ScriptContext::Alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  return static_cast<ScriptContext*>(ud)->memory_.Allocate(ptr, osize, nsize);
}

ScriptContext* ContextOf(lua_State* L) {
  void* ud = nullptr;
  if (lua_getallocf(L, &ud) != ScriptContext::Alloc) return nullptr;
  return static_cast<ScriptContext*>(ud);
}

}  // namespace scriptmod
