// The scripts' socket.http module (ours, not LuaSocket's), on libcurl
// (luamods/http_request.h):
//
//   body, headers, code = http.request(url [, body])
//
// Without a body (absent or nil) a GET; with one (a string, or a number in its
// string form) a POST of it with the Content-Type "text/plain". The whole
// exchange may take 15 seconds. `headers` is keyed by lower-case names; the
// values of a repeated header are joined by "\n". Any failure raises an error
// with its text; a first argument that is not a string raises
// "http.request() not implemented yet".
//
// Thread-safety: everything runs in the calling interpreter state; requests of
// different states may run at the same time.
#pragma once

struct lua_State;

namespace luamods {

// The loader for package.preload["socket.http"]: pushes the module table.
int OpenSocketHttp(lua_State* L);

}  // namespace luamods
