#include "scriptmod/native_reader.h"

#include <lua.hpp>

namespace scriptmod {
namespace {

// The metatable's key for its reader: the address of a byte of ours, so no
// string key of a script can collide with it.
const char kReaderKey = 0;

}  // namespace

void RegisterNativeReader(lua_State* L, int metatable, const NativeReader* reader) {
  metatable = metatable < 0 && metatable > LUA_REGISTRYINDEX ? lua_gettop(L) + metatable + 1
                                                             : metatable;
  lua_pushlightuserdata(L, const_cast<char*>(&kReaderKey));
  lua_pushlightuserdata(L, const_cast<NativeReader*>(reader));
  lua_rawset(L, metatable);
}

const NativeReader* FindNativeReader(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return nullptr;
  lua_pushlightuserdata(L, const_cast<char*>(&kReaderKey));
  lua_rawget(L, -2);
  // Only a light userdata can be ours (a script cannot make one). A script
  // can copy ours into another type's metatable: each reader checks the
  // value's type itself.
  const NativeReader* reader =
      lua_islightuserdata(L, -1) ? static_cast<const NativeReader*>(lua_touserdata(L, -1)) : nullptr;
  lua_pop(L, 2);
  return reader;
}

const NativeReader* FindOpenNativeReader(lua_State* L, int idx) {
  const NativeReader* reader = FindNativeReader(L, idx);
  return reader != nullptr && reader->is_open(L, idx) ? reader : nullptr;
}

NativeRead ReadNative(lua_State* L, int idx, const NativeReader* reader, char* out, size_t size) {
  return reader->read(L, idx, out, size);
}

}  // namespace scriptmod
