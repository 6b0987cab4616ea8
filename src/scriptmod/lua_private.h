// The interpreter's private functions that native code calls, declared here
// once. Lua 5.1's public API (lua.h, lauxlib.h) has no way to end a protected
// call without running code that may allocate or call back into the script:
// lua_error needs an error value on the stack (a string to allocate, when the
// memory limit has just been hit) and runs the call's message handler (script
// code, when the stop must not give the script another chance). ldo.c's
// luaD_throw does neither. It is not in Lua's headers, but the static C++
// build of Lua 5.1 that we link (liblua5.1-c++.a, Debian's liblua5.1-0-dev)
// exports it with C++ linkage, as declared here; a Lua built otherwise fails
// at link time, never at run time.
//
// The other copy of a private layout in the tree is MariaDB Connector/C's
// client plugin record (AuthPlugin in src/luamods/mysql_login.cpp), copied
// from a header that Debian's package cannot compile.
//
// Thread-safety: as the Lua API: on the thread that owns the state.
#pragma once

struct lua_State;

// Ends the innermost protected call (lua_pcall, or the interpreter's own)
// with `errcode`, without calling that call's message handler. The call's
// error is then the interpreter's fixed text for LUA_ERRMEM ("not enough
// memory", made when the state was, so nothing is allocated) and LUA_ERRERR
// ("error in error handling"), else the value on the top of the stack.
// Never returns.
void luaD_throw(lua_State* L, int errcode);
