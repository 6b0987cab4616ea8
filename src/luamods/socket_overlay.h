// Our differences laid over LuaSocket's socket.core (Debian's lua-socket 3.x),
// as scripts see them:
//
//   master:connect(host, port)  the object itself, now a connected client that
//                               keeps the master's timeout; or nil, message
//   client:receive([pattern [, prefix]])
//                               "*l" (default, the line without its end), a
//                               byte count n (fewer only at the peer's close),
//                               "*a"; anything else raises "client:receive()
//                               not implemented yet"; prefix ignored. Waits at
//                               most the settimeout value from the start of the
//                               call (none, or 0 or less: no limit). Failures:
//                               nil, "timeout" / "EOF" / the system's text
//   client:send(data [, i [, j]])
//                               the number of bytes written, or nil, message;
//                               same time limit as receive
//   client:getpeername, getsockname, getstats, setstats, setoption, shutdown,
//   socket.udp, udp4, udp6, socket.dns.tohostname, socket.select with a set
//                               raise "<the call> not implemented yet"
//   socket.select(nil, nil, t)  sleeps t seconds, returns "timeout"; a t that
//                               is not a number raises
//                               "Malformed timeout in call to socket.select(?,?,timeout)"
//   socket.dns.toip(host)       resolved with getaddrinfo (LuaSocket uses the
//                               non-reentrant gethostbyname)
//
// Receives and sends run on the socket's descriptor with a read-ahead buffer of
// our own (luamods/socket_stream.h); LuaSocket's buffer is never used.
//
// A socket that a script forgets to close is closed by its finaliser
// (LuaSocket's __gc). Socket objects are also counted per state, as the
// database clients' connections are (luamods/client_objects.h), so that a
// full collection runs before forgotten ones pile up: Lua paces its collector
// by memory alone, and a script with a large heap would otherwise reach the
// descriptor limit first. An object is counted when socket.tcp, tcp4, tcp6,
// connect or server:accept makes it, and uncounted at its first close or at
// its finaliser.
//
// Thread-safety: everything runs in the calling interpreter state.
#pragma once

#include <cstddef>

struct lua_State;

namespace luamods {

// Lays the overlay over the socket.core table at `core_index` and over the
// tcp{master}/tcp{client}/tcp{server} class metatables in the registry.
// REQUIRES: LuaSocket's luaopen_socket_core ran in `L`.
void InstallSocketOverlay(lua_State* L, int core_index);

// client:receive("*l") on the client object at `obj` for a line of at most
// `limit` bytes (its end not counted), for modules that read from peers they
// do not trust: pushes the line, or nil and a message: "line too long" when no
// line end comes within the limit (the connection is then of no further use),
// else as client:receive. Raises when `obj` is not a client.
int ReceiveLineAtMost(lua_State* L, int obj, size_t limit);

}  // namespace luamods
