#include "luaworker/pattern_guard.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <lua.hpp>

#include "util/system_error.h"

namespace luaworker {
namespace {

// The matcher's deepest recursion costs less than this much stack per pattern
// byte (measured: 48 for a pattern of "a*" items, the worst kind), and it is
// entered with this much to spare for everything else.
constexpr size_t kStackPerPatternByte = 64;
constexpr size_t kStackReserve = size_t{256} << 10;
// Shorter patterns fit any stack; the stack is not looked at for them.
constexpr size_t kAlwaysFits = 1024;

// The characters that make string.find use the matcher (Lua's own list).
constexpr char kSpecials[] = "^$*+?.([%-";

// Bytes of stack below the caller's frame on the calling thread; SIZE_MAX when
// the system cannot tell.
size_t StackLeft() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return SIZE_MAX;
  void* low = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return SIZE_MAX;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const auto bottom = reinterpret_cast<uintptr_t>(low);
  return here > bottom ? here - bottom : 0;
}

// Raises the argument error for pattern argument 2 when the pattern would
// take the matcher too deep.
void CheckPatternLength(lua_State* L, size_t len) {
  char why[96];
  if (len > kMaxPatternBytes) {
    std::snprintf(why, sizeof why, "pattern too long: %zu bytes, at most %zu", len,
                  kMaxPatternBytes);
    luaL_argerror(L, 2, why);
  }
  if (len > kAlwaysFits && StackLeft() < len * kStackPerPatternByte + kStackReserve) {
    std::snprintf(why, sizeof why, "pattern too long for the stack left: %zu bytes", len);
    luaL_argerror(L, 2, why);
  }
}

// The checked form of a string library function. Upvalue 1: a userdata
// holding the library's own function, called on the same stack frame so that
// its results and its argument errors are exactly its own; upvalue 2: true
// for string.find, whose plain searches do not use the matcher.
int Checked(lua_State* L) {
  const lua_CFunction original =
      *static_cast<const lua_CFunction*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (lua_type(L, 2) == LUA_TSTRING) {
    size_t len = 0;
    const char* pattern = lua_tolstring(L, 2, &len);
    const bool plain = lua_toboolean(L, lua_upvalueindex(2)) &&
                       (lua_toboolean(L, 4) || std::strpbrk(pattern, kSpecials) == nullptr);
    if (!plain) CheckPatternLength(L, len);
  }
  return original(L);
}

// Replaces table[name], a C function, by its checked form.
void Wrap(lua_State* L, int table, const char* name) {
  lua_getfield(L, table, name);
  const lua_CFunction original = lua_tocfunction(L, -1);
  lua_pop(L, 1);
  if (original == nullptr || original == Checked) return;  // not the library's, or done
  *static_cast<lua_CFunction*>(lua_newuserdata(L, sizeof(lua_CFunction))) = original;
  lua_pushboolean(L, std::strcmp(name, "find") == 0);
  lua_pushcclosure(L, Checked, 2);
  lua_setfield(L, table, name);
}

void WrapAll(lua_State* L, int table) {
  for (const char* name : {"find", "match", "gmatch", "gsub"}) Wrap(L, table, name);
}

}  // namespace

void GuardPatterns(lua_State* L) {
  lua_getglobal(L, LUA_STRLIBNAME);
  const int lib = lua_gettop(L);
  if (lua_istable(L, lib)) WrapAll(L, lib);
  // s:match(p) finds the function through the strings' metatable, whose
  // __index is the library table itself unless someone replaced it.
  lua_pushliteral(L, "");
  if (lua_getmetatable(L, -1)) {
    lua_getfield(L, -1, "__index");
    if (lua_istable(L, -1) && !lua_rawequal(L, -1, lib)) WrapAll(L, lua_gettop(L));
    lua_pop(L, 2);
  }
  lua_pop(L, 2);
}

util::Status SetScriptThreadStackSize() {
  pthread_attr_t attr;
  int rc = pthread_getattr_default_np(&attr);
  if (rc != 0) return util::Status::Error("thread attributes: " + util::ErrnoText(rc));
  size_t size = 0;
  rc = pthread_attr_getstacksize(&attr, &size);
  if (rc == 0 && size < kScriptThreadStackBytes) {
    rc = pthread_attr_setstacksize(&attr, kScriptThreadStackBytes);
    if (rc == 0) rc = pthread_setattr_default_np(&attr);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return util::Status::Error("thread stack size: " + util::ErrnoText(rc));
  return util::Status::Ok();
}

}  // namespace luaworker
