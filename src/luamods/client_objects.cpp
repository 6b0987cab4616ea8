#include "luamods/client_objects.h"

#include <algorithm>
#include <lua.hpp>

namespace luamods {
namespace {

// A plain userdata (no finaliser) in the registry under the kind's address.
struct HandleCount {
  int open;
  int limit;
};

// The count of `kind`, or null when there is none and `create` is false.
HandleCount* Find(lua_State* L, const void* kind, bool create) {
  lua_pushlightuserdata(L, const_cast<void*>(kind));
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* count = static_cast<HandleCount*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (count != nullptr || !create) return count;
  lua_pushlightuserdata(L, const_cast<void*>(kind));
  count = static_cast<HandleCount*>(lua_newuserdata(L, sizeof(HandleCount)));
  count->open = 0;
  count->limit = kMinHandleLimit;
  lua_rawset(L, LUA_REGISTRYINDEX);
  return count;
}

}  // namespace

void ReserveHandle(lua_State* L, const void* kind) {
  HandleCount* count = Find(L, kind, true);
  if (count->open >= count->limit) {
    // Finalisers of unreachable connections run here and lower `open`; the
    // count stays put in the registry, so the pointer remains valid.
    lua_gc(L, LUA_GCCOLLECT, 0);
    count->limit = std::max(kMinHandleLimit, 2 * count->open);
  }
  ++count->open;
}

void ReleaseHandle(lua_State* L, const void* kind) {
  HandleCount* count = Find(L, kind, false);
  if (count != nullptr && count->open > 0) --count->open;
}

}  // namespace luamods
