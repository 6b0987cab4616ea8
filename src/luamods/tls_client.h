// TLS over a connected client socket of our socket module, for scripts'
// protocols that need it (icaps:// in the icap module): OpenSSL, TLS 1.2 at
// least, the server's certificate verified against the system's roots and an
// optional CA file, its name checked against the host the script connected
// to (a DNS name or an IP address), SNI for DNS names; verification can be
// switched off only explicitly.
//
// Script interface (the object is a userdata made by WrapTls):
//   tls(client, host [, cafile [, insecure]])
//       performs the handshake on `client` (a connected tcp{client}) within
//       the client's timeout and returns the TLS object; nil and a message
//       ("TLS handshake with HOST failed: REASON") on failure, the client
//       closed. The TLS object owns the client from then on.
//   t:send(data [, i [, j]])   as client:send: the index of the last byte
//                              sent, or nil, the message and the last index
//   t:receive([pattern])       as client:receive ("*l", "*a" or a count):
//                              the data, or nil, "timeout"/"closed"/..., and
//                              the partial data
//   t:settimeout(seconds)      each wait's limit (nil or negative: none)
//   t:gettimeout()
//   t:dirty()                  whether received data (or the end of the
//                              stream) waits: TLS records that carry no data
//                              (a session ticket) do not count; never waits
//   t:close()                  sends close_notify (without waiting) and
//                              closes the client; later calls fail "closed"
//
// Bounds: every wait (handshake, send, receive) is limited by the timeout and
// watches the script's stop (luamods/script_stop.h) through WaitReady
// (luamods/socket_stream.h); a received line or block is at most
// kDefaultReceiveLimit bytes.
//
// Thread-safety: an object belongs to one interpreter state and its thread.
#pragma once

struct lua_State;

namespace luamods {

// tls(client, host [, cafile [, insecure]]) as above.
int WrapTls(lua_State* L);

}  // namespace luamods
