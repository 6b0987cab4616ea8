// The loaders of the LuaSocket family for package.preload: Debian's LuaSocket
// (its static C cores and its Lua modules, embedded at build time) with our own
// differences laid over the core (luamods/socket_overlay.h), and socket.http,
// which is ours (luamods/http_module.h).
//
//   ltn12, mime, socket, socket.ftp, socket.headers, socket.smtp, socket.tp,
//   socket.url      LuaSocket's Lua modules, run from the embedded text
//   mime.core       LuaSocket's C core, unchanged
//   socket.core     LuaSocket's C core with the overlay
//   socket.except   newtry and protect (which live in socket.core)
//
// Each loader follows `require`'s contract: it runs the module's code and
// returns its table; `require` stores it in package.loaded, so later calls
// return the same table. Modules reach each other only through `require`, so
// nothing is read from the disk.
//
// Note: LuaSocket's core sets SIGPIPE to ignored for the whole process when it
// is first opened. Our own sends use MSG_NOSIGNAL and do not depend on it.
//
// Thread-safety: every loader uses only its `L`; states on different threads
// may load these modules at the same time.
#pragma once

struct lua_State;

namespace luamods {

int OpenLtn12(lua_State* L);
int OpenMimeCore(lua_State* L);
int OpenMime(lua_State* L);
int OpenSocket(lua_State* L);
int OpenSocketCore(lua_State* L);
int OpenSocketExcept(lua_State* L);
int OpenSocketFtp(lua_State* L);
int OpenSocketHeaders(lua_State* L);
int OpenSocketSmtp(lua_State* L);
int OpenSocketTp(lua_State* L);
int OpenSocketUrl(lua_State* L);

}  // namespace luamods
