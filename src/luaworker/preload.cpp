#include "luaworker/preload.h"

#include <initializer_list>
#include <lua.hpp>
#include <string>

#include "luaclamd/clamd_module.h"
#include "luaicap/icap_module.h"
#include "luamods/http_module.h"
#include "luamods/json_module.h"
#include "luamods/lfs_module.h"
#include "luamods/mysql_module.h"
#include "luamods/socket_modules.h"
#include "luamods/sqlite3_module.h"
#include "luapolicy/archive_module.h"
#include "luapolicy/digest_module.h"
#include "luapolicy/magic_module.h"
#include "unprotect/unprotect_module.h"

namespace luaworker {
namespace {

// One line per module, in this order of names: json, lfs, unprotect, ltn12,
// mime.core, mime, socket, socket.core, socket.except, socket.ftp,
// socket.headers, socket.http, socket.smtp, socket.tp, socket.url, icap, mysql,
// sqlite3, clamd, then the file-policy modules digest, magic, archive. Add a module here, with
// its library in this folder's CMakeLists.
constexpr std::initializer_list<PreloadEntry> kPreloads = {
    {"json", luamods::OpenJson},
    {"lfs", luamods::OpenLfs},
    {"unprotect", unprotect::OpenUnprotect},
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
    {"icap", luaicap::OpenIcap},
    {"mysql", luamods::OpenMysql},
    {"sqlite3", luamods::OpenSqlite3},
    {"clamd", luaclamd::OpenClamd},
    {"digest", luapolicy::OpenDigest},
    {"magic", luapolicy::OpenMagic},
    {"archive", luapolicy::OpenArchive},
};

// The last of package.loaders: finds nothing, and adds to require's "module
// 'x' not found:" message the modules that are there, in registration order.
int PreloadedHint(lua_State* L) {
  std::string hint = "\n\tpreloaded: ";
  bool first = true;
  for (const PreloadEntry& entry : kPreloads) {
    if (!first) hint += ", ";
    hint += entry.name;
    first = false;
  }
  lua_pushlstring(L, hint.data(), hint.size());
  return 1;
}

}  // namespace

std::span<const PreloadEntry> PreloadTable() {
  return std::span<const PreloadEntry>(kPreloads.begin(), kPreloads.size());
}

void RegisterPreloads(lua_State* L) {
  lua_getglobal(L, "package");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "path");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "cpath");
  lua_getfield(L, -1, "preload");
  for (const PreloadEntry& entry : PreloadTable()) {
    lua_pushcfunction(L, entry.loader);
    lua_setfield(L, -2, entry.name);
  }
  lua_pop(L, 1);
  lua_getfield(L, -1, "loaders");
  lua_pushcfunction(L, PreloadedHint);
  lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2)) + 1);
  lua_pop(L, 2);
}

}  // namespace luaworker
