#include "luamods/script_stop.h"

#include <lua.hpp>

#include "scriptmod/lua_private.h"
#include "scriptmod/script_context.h"

namespace luamods {
namespace {

// Registry key: the address of a byte. Scripts can reach the registry; a
// script that removes this table only loses its own hooks' records, never
// the stop's check.
const char kHooksKeyByte = 0;
const char* const kHooksKey = &kHooksKeyByte;  // thread -> ScriptHook (weak keys)

// Instructions between two looks at the stop.
constexpr int kStopHookCount = 10000;

void PushKey(lua_State* L, const char* key) { lua_pushlightuserdata(L, const_cast<char*>(key)); }

// The hook that a script set on a thread through debug.sethook, run by
// CombinedHook beside the stop's check.
struct ScriptHook {
  lua_Hook hook;  // the debug library's dispatcher
  int mask;
  int count;    // the script's instruction count (0: none)
  int step;     // the count the combined hook is set to
  int counted;  // instructions since the script's hook last ran for a count
};

int StepFor(const ScriptStop* stop, int count) {
  if (stop != nullptr && stop->interrupted()) return 1;
  return count > 0 && count < kStopHookCount ? count : kStopHookCount;
}

void StopHook(lua_State* L, lua_Debug*) { CheckStop(L); }

// The script's record for the running thread `L`, or null.
ScriptHook* ScriptHookOf(lua_State* L) {
  PushKey(L, kHooksKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return nullptr;
  }
  lua_pushthread(L);
  lua_rawget(L, -2);
  auto* hook = static_cast<ScriptHook*>(lua_touserdata(L, -1));
  lua_pop(L, 2);
  return hook;
}

void CombinedHook(lua_State* L, lua_Debug* ar) {
  CheckStop(L);
  ScriptHook* script = ScriptHookOf(L);
  if (script == nullptr) return;
  if (ar->event == LUA_HOOKCOUNT) {
    if ((script->mask & LUA_MASKCOUNT) == 0) return;
    script->counted += script->step;
    if (script->counted < script->count) return;
    script->counted = 0;
  }
  script->hook(L, ar);
}

// The thread that debug.sethook/gethook address: argument 1 when it is a
// thread, else `L` itself. Pushes nothing.
lua_State* TargetThread(lua_State* L) { return lua_isthread(L, 1) ? lua_tothread(L, 1) : L; }

// Pushes the thread object of `L1` (argument 1, or the running thread).
void PushTarget(lua_State* L, lua_State* L1) {
  if (L1 == L) {
    lua_pushthread(L);
  } else {
    lua_pushvalue(L, 1);
  }
}

// Stores `hook` (or, when null, removes the record) for the thread `L1`.
ScriptHook* StoreScriptHook(lua_State* L, lua_State* L1, bool keep) {
  PushKey(L, kHooksKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    PushKey(L, kHooksKey);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  PushTarget(L, L1);
  ScriptHook* hook = nullptr;
  if (keep) {
    hook = static_cast<ScriptHook*>(lua_newuserdata(L, sizeof(ScriptHook)));
    *hook = ScriptHook{};
  } else {
    lua_pushnil(L);
  }
  lua_rawset(L, -3);
  lua_pop(L, 1);
  return hook;
}

// debug.sethook([thread,] [hook, mask [, count]]); upvalue 1 is the debug
// library's own.
int SetHook(lua_State* L) {
  lua_State* L1 = TargetThread(L);
  int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  for (int i = 1; i <= n; ++i) lua_pushvalue(L, i);
  lua_call(L, n, 0);
  ScriptStop* stop = StopOf(L);
  if (stop == nullptr) return 0;
  lua_Hook set = lua_gethook(L1);
  if (set == nullptr) {
    StoreScriptHook(L, L1, false);
    lua_sethook(L1, StopHook, LUA_MASKCOUNT, StepFor(stop, 0));
    return 0;
  }
  ScriptHook* hook = StoreScriptHook(L, L1, true);
  hook->hook = set;
  hook->mask = lua_gethookmask(L1);
  hook->count = lua_gethookcount(L1);
  hook->step = StepFor(stop, (hook->mask & LUA_MASKCOUNT) != 0 ? hook->count : 0);
  lua_sethook(L1, CombinedHook, hook->mask | LUA_MASKCOUNT, hook->step);
  return 0;
}

// debug.gethook([thread]); upvalue 1 is the debug library's own, which is
// shown the script's hook for the time of the call.
int GetHook(lua_State* L) {
  lua_State* L1 = TargetThread(L);
  lua_Hook ours = lua_gethook(L1);
  int mask = lua_gethookmask(L1);
  int count = lua_gethookcount(L1);
  if (ours == CombinedHook) {
    PushTarget(L, L1);
    ScriptHook* script = nullptr;
    PushKey(L, kHooksKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) {
      lua_pushvalue(L, -2);
      lua_rawget(L, -2);
      script = static_cast<ScriptHook*>(lua_touserdata(L, -1));
      lua_pop(L, 1);
    }
    lua_pop(L, 2);
    if (script != nullptr) lua_sethook(L1, script->hook, script->mask, script->count);
  } else if (ours == StopHook) {
    lua_sethook(L1, nullptr, 0, 0);
  }
  int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  for (int i = 1; i <= n; ++i) lua_pushvalue(L, i);
  // The library's gethook raises no error and allocates little; the hook
  // goes back before anything can fail.
  int status = lua_pcall(L, n, LUA_MULTRET, 0);
  lua_sethook(L1, ours, mask, count);
  if (status != 0) return lua_error(L);
  return lua_gettop(L) - n;
}

}  // namespace

ScriptStop* StopOf(lua_State* L) {
  scriptmod::ScriptContext* context = scriptmod::ContextOf(L);
  return context != nullptr ? &context->stop() : nullptr;
}

void ArmStopHook(lua_State* L) {
  if (ScriptStop* stop = StopOf(L)) lua_sethook(L, StopHook, LUA_MASKCOUNT, StepFor(stop, 0));
}

void EndRunAtStop(lua_State* L) {
  ScriptStop* stop = StopOf(L);
  stop->set_interrupted(true);
  lua_sethook(L, StopHook, LUA_MASKCOUNT, 1);
  // A coroutine's error returns to the thread that resumed it: that one
  // stops at its next instruction too.
  if (stop->main_thread() != nullptr) lua_sethook(stop->main_thread(), StopHook, LUA_MASKCOUNT, 1);
  // Not lua_error: that would first call the error handler of a running
  // xpcall, and a handler called from a hook runs with hooks off, beyond any
  // interrupt. The protected call ends as when its handler fails ("error in
  // error handling").
  luaD_throw(L, LUA_ERRERR);
  __builtin_unreachable();
}

void CheckStop(lua_State* L) {
  ScriptStop* stop = StopOf(L);
  if (stop != nullptr && stop->GraceOver()) EndRunAtStop(L);
}

void WrapDebugSethook(lua_State* L) {
  lua_getglobal(L, "debug");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_getfield(L, -1, "sethook");
  lua_pushcclosure(L, SetHook, 1);
  lua_setfield(L, -2, "sethook");
  lua_getfield(L, -1, "gethook");
  lua_pushcclosure(L, GetHook, 1);
  lua_setfield(L, -2, "gethook");
  lua_pop(L, 1);
}

}  // namespace luamods
