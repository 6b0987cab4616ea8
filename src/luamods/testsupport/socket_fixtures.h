// Test support for the socket family's tests: the modules in package.preload
// of a snippet runner, as the script worker's preload table has them.
//
// Thread-safety: used by the thread that owns `lua`.
#pragma once

#include "luamods/http_module.h"
#include "luamods/socket_modules.h"
#include "testing/lua_snippets.h"

namespace testsupport {

// Puts the socket family into package.preload of `lua` and empties
// package.path and package.cpath (nothing is loaded from disk).
inline void PreloadSocketModules(LuaSnippets& lua) {
  lua.Preload({
      {"ltn12", luamods::OpenLtn12},
      {"mime.core", luamods::OpenMimeCore},
      {"mime", luamods::OpenMime},
      {"socket", luamods::OpenSocket},
      {"socket.core", luamods::OpenSocketCore},
      {"socket.except", luamods::OpenSocketExcept},
      {"socket.ftp", luamods::OpenSocketFtp},
      {"socket.headers", luamods::OpenSocketHeaders},
      {"socket.http", luamods::OpenSocketHttp},
      {"socket.smtp", luamods::OpenSocketSmtp},
      {"socket.tp", luamods::OpenSocketTp},
      {"socket.url", luamods::OpenSocketUrl},
  });
  lua.Run("package.path = ''; package.cpath = ''");
}

}  // namespace testsupport
