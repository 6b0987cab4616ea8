#include "luaicap/icap_module.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "luaicap/file_blocks.h"
#include "luaicap/icap_text.h"
#include "luamods/script_stop.h"
#include "luamods/socket_overlay.h"
#include "luamods/socket_stream.h"
#include "luamods/tls_client.h"
#include "scriptmod/module_support.h"
#include "scriptmod/verdict_kinds.h"
#include "util/system_error.h"

namespace luaicap {
namespace {

// readable(fd): whether data, or the end of the stream, waits on the
// descriptor; never waits. The module uses it to notice a server that answers
// while the body is still being sent.
int Readable(lua_State* L) {
  lua_Number fd = luaL_checknumber(L, 1);
  struct pollfd p = {};
  p.fd = fd >= 0 && fd <= 1 << 30 ? static_cast<int>(fd) : -1;
  p.events = POLLIN;
  int n = p.fd >= 0 ? ::poll(&p, 1, 0) : 0;
  lua_pushboolean(L, n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
  return 1;
}

// nodelay(fd): turns Nagle's algorithm off on the TCP socket `fd`, so that
// each send leaves at once: a request written in a few sends then never waits
// for the server's delayed acknowledgement. Returns whether it was set (false
// on a descriptor that is not a TCP socket).
int NoDelay(lua_State* L) {
  lua_Number fd = luaL_checknumber(L, 1);
  int on = 1;
  bool set = fd >= 0 && fd <= 1 << 30 &&
             ::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  lua_pushboolean(L, set);
  return 1;
}

// A piece of data to send: a string, or a block reader's current block
// (luaicap/file_blocks.h).
std::string_view CheckPiece(lua_State* L, int idx) {
  std::string_view block;
  if (lua_type(L, idx) == LUA_TUSERDATA && ToFileBlock(L, idx, &block)) return block;
  size_t len = 0;
  const char* p = luaL_checklstring(L, idx, &len);
  return std::string_view(p, len);
}

// sendsome(fd, timeout, from, piece, ...): sends the pieces (strings or block
// readers) one after the other (up to 8, not joined into one string), from
// byte `from` of the whole on, until all of it is sent or data waits to be
// received, whichever comes first. Returns the index of the last byte sent (from - 1 when none) and
// whether data waits; nil and "timeout" when neither could happen within
// `timeout` seconds (0 or less, or nil: no limit); nil and the system's
// message on failure.
int SendSome(lua_State* L) {
  lua_Number fd = luaL_checknumber(L, 1);
  lua_Number timeout = luaL_optnumber(L, 2, 0);
  lua_Integer from = luaL_checkinteger(L, 3);
  constexpr int kFirstPiece = 4;
  constexpr int kMaxPieces = 8;
  int top = lua_gettop(L);
  if (top - kFirstPiece + 1 > kMaxPieces) return luaL_error(L, "sendsome: too many pieces");
  std::string_view pieces[kMaxPieces];
  size_t count = 0;
  for (int i = kFirstPiece; i <= top; ++i) pieces[count++] = CheckPiece(L, i);
  if (!(fd >= 0 && fd <= 1 << 30)) {
    return scriptmod::PushFailure(L, "closed");
  }
  size_t written = from > 1 ? static_cast<size_t>(from - 1) : 0;
  bool readable = false;
  luamods::StreamResult r = luamods::SendUntilReadable(
      static_cast<int>(fd), std::span<const std::string_view>(pieces, count),
      luamods::Deadline::After(timeout).WithStop(luamods::StopOf(L)), &written, &readable);
  if (r.status == luamods::StreamStatus::kStopped) luamods::EndRunAtStop(L);
  if (r.status != luamods::StreamStatus::kOk) {
    return scriptmod::PushFailure(L, luamods::StreamErrorText(r));
  }
  lua_pushinteger(L, static_cast<lua_Integer>(written));
  lua_pushboolean(L, readable);
  return 2;
}

// sendall(fd, timeout, piece, ...): sends the pieces (strings or block
// readers) joined, as one write, waiting while the socket is full, as
// client:send does. Returns the number of bytes sent; nil and "timeout" when
// `timeout` seconds (0 or less, or nil: no limit) pass first; nil and the
// system's message on failure.
int SendAll(lua_State* L) {
  lua_Number fd = luaL_checknumber(L, 1);
  lua_Number timeout = luaL_optnumber(L, 2, 0);
  int top = lua_gettop(L);
  size_t len = 0;
  for (int i = 3; i <= top; ++i) len += CheckPiece(L, i).size();
  // The joined copy lives in a userdata (collected with the call's other
  // values), not in a Lua string.
  char* data = static_cast<char*>(lua_newuserdata(L, len));
  size_t at = 0;
  for (int i = 3; i <= top; ++i) {
    std::string_view piece = CheckPiece(L, i);
    if (!piece.empty()) std::memcpy(data + at, piece.data(), piece.size());
    at += piece.size();
  }
  if (!(fd >= 0 && fd <= 1 << 30)) {
    return scriptmod::PushFailure(L, "closed");
  }
  size_t written = 0;
  luamods::StreamResult r =
      luamods::SendAll(static_cast<int>(fd), std::string_view(data, len),
                       luamods::Deadline::After(timeout).WithStop(luamods::StopOf(L)), &written);
  if (r.status == luamods::StreamStatus::kStopped) luamods::EndRunAtStop(L);
  if (r.status != luamods::StreamStatus::kOk) {
    return scriptmod::PushFailure(L, luamods::StreamErrorText(r));
  }
  lua_pushnumber(L, static_cast<lua_Number>(written));
  return 1;
}

// notregular(f): for an open Lua file that is not a regular file, the reason
// to refuse it (a directory: the system's text for reading one; anything
// else: "not a regular file"); nil for a regular file and for any other value.
int NotRegular(lua_State* L) {
  FILE** f = scriptmod::TestBox<FILE*>(L, 1, LUA_FILEHANDLE);
  struct stat st = {};
  if (f == nullptr || *f == nullptr || ::fstat(::fileno(*f), &st) != 0 || S_ISREG(st.st_mode)) {
    lua_pushnil(L);
  } else if (S_ISDIR(st.st_mode)) {
    lua_pushstring(L, util::ErrnoText(EISDIR).c_str());
  } else {
    lua_pushliteral(L, "not a regular file");
  }
  return 1;
}

// receiveline(client, limit): client:receive("*l") for a line of at most
// `limit` bytes; nil and "line too long" past it (luamods/socket_overlay.h).
int ReceiveLine(lua_State* L) {
  lua_Number limit = luaL_checknumber(L, 2);
  size_t n = limit >= 0 ? static_cast<size_t>(limit < (1 << 30) ? limit : (1 << 30)) : 0;
  return luamods::ReceiveLineAtMost(L, 1, n);
}

}  // namespace

int LoadIcapModule(lua_State* L, std::string_view text, const char* chunkname) {
  if (luaL_loadbuffer(L, text.data(), text.size(), chunkname) != 0) {
    return luaL_error(L, "Error loading icap.lua: %s", lua_tostring(L, -1));
  }
  lua_createtable(L, 0, 10);
  lua_pushcfunction(L, ReceiveLine);
  lua_setfield(L, -2, "receiveline");
  lua_pushcfunction(L, NoDelay);
  lua_setfield(L, -2, "nodelay");
  lua_pushcfunction(L, Readable);
  lua_setfield(L, -2, "readable");
  lua_pushcfunction(L, SendSome);
  lua_setfield(L, -2, "sendsome");
  lua_pushcfunction(L, SendAll);
  lua_setfield(L, -2, "sendall");
  // The module's other Lua parts, loaded and run by icap.lua.
  lua_createtable(L, 0, static_cast<int>(kIcapLuaCount));
  for (size_t i = 1; i < kIcapLuaCount; ++i) {
    const EmbeddedLua& part = kIcapLua[i];
    if (luaL_loadbuffer(L, part.text().data(), part.text().size(), part.chunkname) != 0) {
      return luaL_error(L, "Error loading icap.lua: %s", lua_tostring(L, -1));
    }
    lua_setfield(L, -2, part.name);
  }
  lua_setfield(L, -2, "parts");
  lua_createtable(L, 0, 4);
  for (const char* kind : scriptmod::kVerdictKinds) {
    lua_pushstring(L, kind);
    lua_setfield(L, -2, kind);
  }
  lua_setfield(L, -2, "kinds");
  lua_pushcfunction(L, luamods::WrapTls);
  lua_setfield(L, -2, "tls");
  lua_pushcfunction(L, NotRegular);
  lua_setfield(L, -2, "notregular");
  lua_pushcfunction(L, NewFileBlocks);
  lua_setfield(L, -2, "blocks");
  if (lua_pcall(L, 1, 1, 0) != 0) {
    const char* msg = lua_tostring(L, -1);
    return luaL_error(L, "Error loading icap.lua: %s",
                      msg != nullptr ? msg : "(error object is not a string)");
  }
  return 1;
}

}  // namespace luaicap

int luaicap::OpenIcap(lua_State* L) {
  const luaicap::EmbeddedLua& icap = luaicap::kIcapLua[0];
  return luaicap::LoadIcapModule(L, icap.text(), icap.chunkname);
}
