#include "luaworker/table_concat.h"

#include <cstring>
#include <limits>
#include <lua.hpp>

namespace luaworker {
namespace {

// Pushes t[i] (raw) and returns its string form, failing as Lua's own concat
// does when it is neither a string nor a number.
const char* Field(lua_State* L, int i, size_t* length) {
  lua_rawgeti(L, 1, i);
  if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid value (%s) at index %d in table for " LUA_QL("concat"),
               luaL_typename(L, -1), i);
  }
  return lua_tolstring(L, -1, length);
}

// What Join copies into `block` and makes the result of.
struct JoinArgs {
  char* block;
  size_t total;
  const char* sep;
  size_t sep_length;
  int first;
  int last;
};

// Join(t, args): copies t[first..last] with the separators into the block and
// pushes the result. It may raise a memory error (numbers are made strings
// again, the result is a new string), so the caller runs it protected.
//
// The lengths measured before are not trusted: making a number a string
// allocates, an allocation can run a step of the collector, and that can run
// a script's finalizer, which may have replaced any piece since. A piece that
// no longer fits the block fails the call; pieces that got shorter give a
// shorter result. Nothing is written past the block's end.
int Join(lua_State* L) {
  const auto* args = static_cast<const JoinArgs*>(lua_touserdata(L, 2));
  char* at = args->block;
  char* const end = args->block + args->total;
  for (int i = args->first;; ++i) {
    size_t n = 0;
    const char* s = Field(L, i, &n);
    if (n > static_cast<size_t>(end - at)) {
      luaL_error(L, "table for " LUA_QL("concat") " changed while it was joined (index %d)", i);
    }
    std::memcpy(at, s, n);
    at += n;
    lua_pop(L, 1);
    if (i == args->last) break;
    if (args->sep_length > static_cast<size_t>(end - at)) {
      luaL_error(L, "table for " LUA_QL("concat") " changed while it was joined (index %d)", i);
    }
    std::memcpy(at, args->sep, args->sep_length);
    at += args->sep_length;
  }
  lua_pushlstring(L, args->block, static_cast<size_t>(at - args->block));
  return 1;
}

int Concat(lua_State* L) {
  size_t sep_length = 0;
  const char* sep = luaL_optlstring(L, 2, "", &sep_length);
  luaL_checktype(L, 1, LUA_TTABLE);
  const int first = luaL_optint(L, 3, 1);
  const int last = luaL_opt(L, luaL_checkint, 4, luaL_getn(L, 1));
  if (first > last) {
    lua_pushliteral(L, "");
    return 1;
  }
  // Measure: every field is looked at (and refused) in order, as Lua does.
  const size_t kMax = std::numeric_limits<size_t>::max();
  size_t total = 0;
  for (int i = first;; ++i) {
    size_t n = 0;
    Field(L, i, &n);
    lua_pop(L, 1);
    const size_t add = n + (i < last ? sep_length : 0);
    if (add < n || total > kMax - add) luaL_error(L, "not enough memory");
    total += add;
    if (i == last) break;
  }
  if (total == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  // The block comes from the state's own allocator, so that the script
  // memory limit counts it and it goes as soon as the result is made.
  void* ud = nullptr;
  lua_Alloc alloc = lua_getallocf(L, &ud);
  auto* block = static_cast<char*>(alloc(ud, nullptr, 0, total));
  if (block == nullptr) luaL_error(L, "not enough memory");
  JoinArgs args{block, total, sep, sep_length, first, last};
  lua_pushcfunction(L, Join);
  lua_pushvalue(L, 1);
  lua_pushlightuserdata(L, &args);
  const int status = lua_pcall(L, 2, 1, 0);
  alloc(ud, block, total, 0);
  if (status != 0) lua_error(L);
  return 1;
}

}  // namespace

void ReplaceTableConcat(lua_State* L) {
  lua_getglobal(L, "table");
  lua_pushcfunction(L, Concat);
  lua_setfield(L, -2, "concat");
  lua_pop(L, 1);
}

}  // namespace luaworker
