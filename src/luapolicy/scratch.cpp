/*
 * Keeps one read buffer per Lua state, made at the first request and handed out again afterwards.
 */
#include "luapolicy/scratch.h"

#include <lua.hpp>

namespace luapolicy {
namespace {

const char kScratchKey = 0;

}  // namespace

uint8_t* ScratchBuffer(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kScratchKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  void* p = lua_touserdata(L, -1);
  lua_pop(L, 1);
  if (p != nullptr) return static_cast<uint8_t*>(p);
  lua_pushlightuserdata(L, const_cast<char*>(&kScratchKey));
  p = lua_newuserdata(L, kScratchSize);
  // The registry's reference keeps the buffer from being collected.
  lua_rawset(L, LUA_REGISTRYINDEX);
  return static_cast<uint8_t*>(p);
}

}  // namespace luapolicy
