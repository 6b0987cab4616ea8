#include "luamods/hook_gate.h"

#include <cstddef>
#include <cstring>
#include <lua.hpp>

namespace luamods {
namespace {

constexpr size_t kNotFound = 0;
// The record is smaller than this (about 180 bytes on x86-64).
constexpr size_t kSearchBytes = 512;
constexpr int kProbeCount = 0x5a5a5;

const unsigned char* Bytes(lua_State* L) { return reinterpret_cast<const unsigned char*>(L); }

// Written by ProbeHook: the candidate byte as the hook saw it.
struct Seen {
  size_t offset;
  int value;
};

void ProbeHook(lua_State* L, lua_Debug*) {
  lua_getfield(L, LUA_REGISTRYINDEX, "hook_gate.seen");
  auto* seen = static_cast<Seen*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (seen != nullptr) seen->value = Bytes(L)[seen->offset];
}

// The place of the flag: in Lua 5.1's record, `lu_byte hookmask, allowhook`
// come just before `int basehookcount, hookcount` and `lua_Hook hook`.
size_t Probe() {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return kNotFound;
  lua_sethook(L, ProbeHook, LUA_MASKCOUNT, kProbeCount);
  const lua_Hook want = ProbeHook;
  size_t hook_at = kNotFound;
  for (size_t off = sizeof(void*); off + sizeof want <= kSearchBytes; off += alignof(lua_Hook)) {
    if (std::memcmp(Bytes(L) + off, &want, sizeof want) == 0) {
      hook_at = off;
      break;
    }
  }
  size_t flag = kNotFound;
  if (hook_at >= 12) {
    int base = 0;
    int count = 0;
    std::memcpy(&base, Bytes(L) + hook_at - 8, sizeof base);
    std::memcpy(&count, Bytes(L) + hook_at - 4, sizeof count);
    const size_t candidate = hook_at - 11;
    if (base == kProbeCount && count == kProbeCount && Bytes(L)[hook_at - 12] == LUA_MASKCOUNT &&
        Bytes(L)[candidate] == 1) {
      // Inside a hook the byte must read 0.
      Seen seen{candidate, -1};
      lua_pushlightuserdata(L, &seen);
      lua_setfield(L, LUA_REGISTRYINDEX, "hook_gate.seen");
      lua_sethook(L, ProbeHook, LUA_MASKCOUNT, 1);
      if (luaL_loadstring(L, "local x = 1 x = x + 1") == 0 && lua_pcall(L, 0, 0, 0) == 0 &&
          seen.value == 0 && Bytes(L)[candidate] == 1) {
        flag = candidate;
      }
      lua_sethook(L, nullptr, 0, 0);
    }
  }
  lua_close(L);
  return flag;
}

size_t FlagOffset() {
  static const size_t offset = Probe();
  return offset;
}

}  // namespace

bool HooksGateable() { return FlagOffset() != kNotFound; }

void SetHooksAllowed(lua_State* L, bool allowed) {
  const size_t offset = FlagOffset();
  if (offset == kNotFound) return;
  reinterpret_cast<unsigned char*>(L)[offset] = allowed ? 1 : 0;
}

}  // namespace luamods
