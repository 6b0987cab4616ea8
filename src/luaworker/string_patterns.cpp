/*
 * Puts C versions of Lua's pattern functions into a state's string table. find and match share one
 * routine, which either compares bytes directly or tries the matcher at one start position after
 * another. gmatch keeps its subject, pattern and offset in a closure that each iterator call
 * advances, while gsub copies unmatched bytes and hands each match to a helper that appends the
 * replacement to the same buffer. The matcher is built anew inside each call, so only the gmatch
 * closure carries anything from one call to the next.
 */
#include "luaworker/string_patterns.h"

#include <cctype>
#include <cstring>
#include <lua.hpp>

#include "luaworker/pattern_matcher.h"

namespace luaworker {
namespace {

// The characters that make string.find use the matcher.
constexpr char kSpecials[] = "^$*+?.([%-";

// A position argument as Lua 5.1 reads it: negative counts from the end.
ptrdiff_t RelativePosition(ptrdiff_t pos, size_t len) {
  if (pos < 0) pos += static_cast<ptrdiff_t>(len) + 1;
  // With len 5, -2 becomes 4, while -100 becomes -94 and is clamped to 0; FindOrMatch then
  // subtracts 1 and lifts the -1 to offset 0.
  return pos >= 0 ? pos : 0;
}

// The first `needle` (of `nlen` bytes) in `hay` (of `hlen`), or null; looks
// at the stop every so many bytes compared.
const char* PlainFind(PatternMatcher& m, const char* hay, size_t hlen, const char* needle,
                      size_t nlen) {
  if (nlen == 0) return hay;
  if (nlen > hlen) return nullptr;
  // The last place where the whole needle still fits, which keeps the memcmp below inside the
  // subject.
  const char* last = hay + (hlen - nlen);
  for (const char* at = hay; at <= last;) {
    const void* found = std::memchr(at, needle[0], static_cast<size_t>(last - at) + 1);
    if (found == nullptr) return nullptr;
    const char* f = static_cast<const char*>(found);
    // The charge is in units of 64 bytes, for the bytes skipped and the needle about to be
    // compared: 640 skipped and a needle of 64 cost 10 + 1 + 1 = 12.
    m.Step(static_cast<unsigned>((f - at) / 64 + nlen / 64 + 1));
    if (std::memcmp(f + 1, needle + 1, nlen - 1) == 0) return f;
    at = f + 1;
  }
  return nullptr;
}

int FindOrMatch(lua_State* L, bool find) {
  size_t slen = 0;
  size_t plen = 0;
  const char* s = luaL_checklstring(L, 1, &slen);
  const char* p = luaL_checklstring(L, 2, &plen);
  ptrdiff_t init = RelativePosition(luaL_optinteger(L, 3, 1), slen) - 1;
  if (init < 0) {
    init = 0;
  } else if (static_cast<size_t>(init) > slen) {
    // A start past the end is moved to the end, so an empty pattern still matches there:
    // find('hello', '', 7) gives 6, 5.
    init = static_cast<ptrdiff_t>(slen);
  }
  PatternMatcher m(L, s, slen);
  // strpbrk stops at a NUL byte, so a special character after one does not select the matcher;
  // PlainFind gets the full length and compares the bytes behind the NUL too.
  if (find && (lua_toboolean(L, 4) || std::strpbrk(p, kSpecials) == nullptr)) {
    const char* at = PlainFind(m, s + init, slen - static_cast<size_t>(init), p, plen);
    if (at != nullptr) {
      lua_pushinteger(L, at - s + 1);
      lua_pushinteger(L, static_cast<lua_Integer>(at - s + plen));
      return 2;
    }
  } else {
    const bool anchor = *p == '^';
    if (anchor) ++p;
    const char* s1 = s + init;
    const char* end = s + slen;
    // The test comes after the body, so the position at the end of the subject is tried as well;
    // '$' or an empty match needs that. An anchored pattern gets one try, at init.
    do {
      const char* e = m.Match(s1, p);
      if (e != nullptr) {
        if (find) {
          lua_pushinteger(L, s1 - s + 1);
          lua_pushinteger(L, e - s);
          return m.PushCaptures(nullptr, nullptr) + 2;
        }
        return m.PushCaptures(s1, e);
      }
    } while (s1++ < end && !anchor);
  }
  lua_pushnil(L);
  return 1;
}

int Find(lua_State* L) { return FindOrMatch(L, true); }
int MatchFn(lua_State* L) { return FindOrMatch(L, false); }

// The iterator of gmatch; upvalues: the subject, the pattern, the position
// to go on from.
int GmatchNext(lua_State* L) {
  size_t slen = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &slen);
  const char* p = lua_tostring(L, lua_upvalueindex(2));
  PatternMatcher m(L, s, slen);
  const char* end = s + slen;
  for (const char* src = s + lua_tointeger(L, lua_upvalueindex(3)); src <= end; ++src) {
    const char* e = m.Match(src, p);
    if (e != nullptr) {
      lua_Integer next = e - s;
      if (e == src) ++next;  // an empty match: go on one byte further
      lua_pushinteger(L, next);
      // The offset is saved before the captures are returned. After an empty match at the end it
      // is slen + 1, so the next call skips its loop and ends the iteration.
      lua_replace(L, lua_upvalueindex(3));
      return m.PushCaptures(src, e);
    }
  }
  return 0;
}

int Gmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  // Drops extra arguments, so that the closure takes exactly the subject, the pattern and the
  // offset 0 as its upvalues.
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, GmatchNext, 3);
  return 1;
}

// The replacement string (argument 3) with its %0-%9 and %x escapes.
void AddString(PatternMatcher& m, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = b->L;
  size_t len = 0;
  const char* repl = lua_tolstring(L, 3, &len);
  for (size_t i = 0; i < len; ++i) {
    if (repl[i] != '%') {
      luaL_addchar(b, repl[i]);
      continue;
    }
    ++i;  // past the end: the NUL after the string
    const unsigned char c = static_cast<unsigned char>(repl[i]);
    if (!std::isdigit(c)) {
      luaL_addchar(b, static_cast<char>(c));
    } else if (c == '0') {
      luaL_addlstring(b, s, static_cast<size_t>(e - s));
    } else {
      // Captures are counted from zero here, so %1 asks for index 0; luaL_addvalue then takes the
      // pushed value off the stack.
      m.PushCapture(c - '1', s, e);
      luaL_addvalue(b);
    }
  }
}

// Appends the replacement for the match [s, e). A string or number is expanded straight into the
// buffer; a function or table leaves one value on the stack, which must be a string, a number, or
// nil or false.
void AddValue(PatternMatcher& m, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = b->L;
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      AddString(m, b, s, e);
      return;
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      const int n = m.PushCaptures(s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      m.PushCapture(0, s, e);
      lua_gettable(L, 3);
      break;
    default:
      break;
  }
  if (!lua_toboolean(L, -1)) {  // nil or false: keep the match
    lua_pop(L, 1);
    lua_pushlstring(L, s, static_cast<size_t>(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int Gsub(lua_State* L) {
  size_t slen = 0;
  const char* src = luaL_checklstring(L, 1, &slen);
  const char* p = luaL_checkstring(L, 2);
  const int tr = lua_type(L, 3);
  // An int, as Lua 5.1 reads it (a larger count wraps).
  const int max = static_cast<int>(luaL_optinteger(L, 4, static_cast<lua_Integer>(slen) + 1));
  const bool anchor = *p == '^';
  if (anchor) ++p;
  luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE,
                3, "string/function/table expected");
  const char* end = src + slen;
  PatternMatcher m(L, src, slen);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  int n = 0;
  while (n < max) {
    const char* e = m.Match(src, p);
    if (e != nullptr) {
      ++n;
      AddValue(m, &b, src, e);
    }
    // A non-empty match moves on to its end; otherwise one byte is copied, so the loop always
    // advances. gsub('abc', '', '-') matches before each byte and at the end, giving "-a-b-c-" and
    // 4.
    if (e != nullptr && e > src) {
      src = e;
    } else if (src < end) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  luaL_addlstring(&b, src, static_cast<size_t>(end - src));
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

void ReplaceStringPatterns(lua_State* L) {
  lua_getglobal(L, LUA_STRLIBNAME);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  const luaL_Reg functions[] = {{"find", Find}, {"match", MatchFn}, {"gmatch", Gmatch}, {"gsub", Gsub}};
  for (const luaL_Reg& f : functions) {
    lua_pushcfunction(L, f.func);
    lua_setfield(L, -2, f.name);
  }
  // gfind, the old name of gmatch, where the library has it.
  lua_getfield(L, -1, "gfind");
  // Only a name the library already has is replaced, so scripts see no function that was not there
  // before.
  const bool has_gfind = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (has_gfind) {
    lua_pushcfunction(L, Gmatch);
    lua_setfield(L, -2, "gfind");
  }
  lua_pop(L, 1);
}

}  // namespace luaworker
