// What every native script module (json, lfs, the socket family, sqlite3,
// mysql, icap, unprotect) shares: the one failure shape, nil plus a message;
// argument checks that raise Lua's usual argument errors; and userdata boxes,
// full userdata holding a small C++ value with a type metatable from the
// registry.
//
// A module's loader is a function `int OpenName(lua_State* L)` in the
// module's own namespace (luamods::OpenJson, unprotect::OpenUnprotect) that
// pushes the module table and returns 1; luaworker/preload.cpp lists them.
//
// Thread-safety: everything works on the calling state only; metatables live
// in its registry.
#pragma once

#include <lua.hpp>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

namespace scriptmod {

// Pushes nil and `message`; returns 2, so that a function can
// `return PushFailure(L, "closed");`.
int PushFailure(lua_State* L, std::string_view message);

// The string (or number, as luaL_checklstring converts it) at argument `arg`,
// with its zero bytes; raises an argument error for any other value.
std::string CheckString(lua_State* L, int arg);

// Pushes the metatable `type` from the registry, creating it when absent: its
// __index is itself, it holds `methods` (ended by a null name) and its __gc is
// `gc`.
void PushTypeMetatable(lua_State* L, const char* type, const luaL_Reg* methods, lua_CFunction gc);

// Pushes a new full userdata holding a value-initialised T and returns it. The
// caller sets its metatable (whose __gc releases what T holds).
// REQUIRES: T is trivially destructible (Lua frees the memory without
// running a destructor).
template <typename T>
T* NewBox(lua_State* L) {
  static_assert(std::is_trivially_destructible_v<T>);
  return new (lua_newuserdata(L, sizeof(T))) T();
}

// The T in the userdata at `idx` when its metatable is the registry's `type`;
// null for any other value.
template <typename T>
T* TestBox(lua_State* L, int idx, const char* type) {
  void* p = lua_touserdata(L, idx);
  if (p == nullptr || lua_islightuserdata(L, idx) || !lua_getmetatable(L, idx)) return nullptr;
  luaL_getmetatable(L, type);
  const bool ours = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return ours ? static_cast<T*>(p) : nullptr;
}

}  // namespace scriptmod
