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

// The block for the result, from the state's own allocator (so that the
// script memory limit counts it and it goes as soon as the result is made).
// When the allocator refuses, a userdata of the same size raises the state's
// own memory error (or serves as the block if memory came free meanwhile).
char* Block(lua_State* L, size_t size, bool* from_allocator) {
  void* ud = nullptr;
  lua_Alloc alloc = lua_getallocf(L, &ud);
  if (void* block = alloc(ud, nullptr, 0, size)) {
    *from_allocator = true;
    return static_cast<char*>(block);
  }
  *from_allocator = false;
  return static_cast<char*>(lua_newuserdata(L, size));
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
  bool from_allocator = false;
  char* block = Block(L, total, &from_allocator);
  char* at = block;
  for (int i = first;; ++i) {
    size_t n = 0;
    const char* s = Field(L, i, &n);
    std::memcpy(at, s, n);
    at += n;
    lua_pop(L, 1);
    if (i == last) break;
    std::memcpy(at, sep, sep_length);
    at += sep_length;
  }
  if (!from_allocator) {
    lua_pushlstring(L, block, total);
    return 1;
  }
  // Making the string may raise a memory error, which would skip freeing the
  // block: it is made in a protected call, and the block freed before any
  // error goes on.
  struct Push {
    const char* block;
    size_t total;
  } push{block, total};
  lua_pushcfunction(L, [](lua_State* S) -> int {
    auto* p = static_cast<Push*>(lua_touserdata(S, 1));
    lua_pushlstring(S, p->block, p->total);
    return 1;
  });
  lua_pushlightuserdata(L, &push);
  const int status = lua_pcall(L, 1, 1, 0);
  void* ud = nullptr;
  lua_Alloc alloc = lua_getallocf(L, &ud);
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
