#include "luamods/socket_overlay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <lua.hpp>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "luamods/alloc_guard.h"
#include "luamods/client_objects.h"
#include "luamods/name_lookup.h"
#include "luamods/script_stop.h"
#include "luamods/socket_stream.h"

namespace luamods {
namespace {

// LuaSocket's class metatables in the registry.
constexpr const char* kMaster = "tcp{master}";
constexpr const char* kClient = "tcp{client}";
constexpr const char* kServer = "tcp{server}";

// The kind of handle under which open sockets are counted, so that the
// collector runs before forgotten ones pile up (luamods/client_objects.h).
const char kSocketHandles = 0;

// The metatable of our stream userdata; the registry keys of the tables
// (weak keys) that map each socket object to its stream and mark the objects
// counted as open.
constexpr const char* kStreamType = "luamods.SocketStream";
char kStreamsKey;
char kCountedKey;

int StreamGc(lua_State* L) {
  auto* stream = static_cast<SocketStream*>(luaL_checkudata(L, 1, kStreamType));
  stream->~SocketStream();
  return 0;
}

// Pushes the registry's table under `key`, made with weak keys when absent.
void PushWeakTable(lua_State* L, char* key) {
  lua_pushlightuserdata(L, key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_newtable(L);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_pushlightuserdata(L, key);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

int Absolute(lua_State* L, int idx) { return idx < 0 ? lua_gettop(L) + 1 + idx : idx; }

// The stream of the object at `obj`, or nullptr when it has none and `create`
// is false.
SocketStream* StreamOf(lua_State* L, int obj, bool create) {
  obj = Absolute(L, obj);
  PushWeakTable(L, &kStreamsKey);
  lua_pushvalue(L, obj);
  lua_rawget(L, -2);
  auto* stream = static_cast<SocketStream*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (stream == nullptr && create) {
    lua_pushvalue(L, obj);
    void* mem = lua_newuserdata(L, sizeof(SocketStream));
    stream = new (mem) SocketStream();
    if (luaL_newmetatable(L, kStreamType)) {
      lua_pushcfunction(L, StreamGc);
      lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    lua_rawset(L, -3);
  }
  lua_pop(L, 1);
  return stream;
}

// Counts the new socket object at `obj` as open (which may run a full
// collection first, luamods/client_objects.h).
void CountOpen(lua_State* L, int obj) {
  obj = Absolute(L, obj);
  PushWeakTable(L, &kCountedKey);
  lua_pushvalue(L, obj);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  ReserveHandle(L, &kSocketHandles);
}

// Counts the object at `obj` as closed, once.
void CountClosed(lua_State* L, int obj) {
  obj = Absolute(L, obj);
  PushWeakTable(L, &kCountedKey);
  lua_pushvalue(L, obj);
  lua_rawget(L, -2);
  bool counted = lua_toboolean(L, -1);
  lua_pop(L, 1);
  if (counted) {
    lua_pushvalue(L, obj);
    lua_pushnil(L);
    lua_rawset(L, -3);
    ReleaseHandle(L, &kSocketHandles);
  }
  lua_pop(L, 1);
}

// Calls the function in upvalue `up` with the object at index 1 and returns
// its first result converted to a number (NaN when it is not one).
double CallUpvalue(lua_State* L, int up, int nresults = 1, double* second = nullptr) {
  lua_pushvalue(L, lua_upvalueindex(up));
  lua_pushvalue(L, 1);
  lua_call(L, 1, nresults);
  double first = lua_isnumber(L, -nresults) ? lua_tonumber(L, -nresults) : NAN;
  if (second != nullptr) *second = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : NAN;
  lua_pop(L, nresults);
  return first;
}

// The descriptor of the object at 1 (LuaSocket's getfd in upvalue 1); -1 when
// closed.
int ObjectFd(lua_State* L) {
  double fd = CallUpvalue(L, 1);
  return fd >= 0 && fd <= std::numeric_limits<int>::max() ? static_cast<int>(fd) : -1;
}

// The deadline of one call from a client's block and total timeouts: the
// smaller of those above 0; none when neither is.
Deadline TimeoutsDeadline(double block, double total) {
  double limit = 0;
  for (double t : {block, total}) {
    if (t > 0 && (limit == 0 || t < limit)) limit = t;
  }
  return Deadline::After(limit);
}

// The deadline of one call from the client's timeouts (LuaSocket's gettimeout
// in upvalue 2 gives the block and the total timeout).
Deadline ClientDeadline(lua_State* L) {
  double total = NAN;
  double block = CallUpvalue(L, 2, 2, &total);
  return TimeoutsDeadline(block, total).WithStop(StopOf(L));
}

int PushClosed(lua_State* L) { return PushFailure(L, "closed"); }

int RaiseNotImplemented(lua_State* L) {
  return luaL_error(L, "%s", lua_tostring(L, lua_upvalueindex(1)));
}

int ClientReceive(lua_State* L) {
  luaL_checkudata(L, 1, kClient);
  enum class Pattern { kLine, kCount, kAll } pattern = Pattern::kLine;
  size_t count = 0;
  int type = lua_type(L, 2);
  if (type == LUA_TNUMBER) {
    double n = lua_tonumber(L, 2);
    pattern = Pattern::kCount;
    if (n >= static_cast<double>(std::numeric_limits<size_t>::max() / 2)) {
      count = std::numeric_limits<size_t>::max() / 2;
    } else if (n >= 1) {
      count = static_cast<size_t>(n);
    }
  } else if (type == LUA_TSTRING) {
    size_t len = 0;
    const char* p = lua_tolstring(L, 2, &len);
    std::string_view text(p, len);
    if (text == "*a") {
      pattern = Pattern::kAll;
    } else if (text != "*l") {
      return luaL_error(L, "client:receive() not implemented yet");
    }
  } else if (type != LUA_TNONE && type != LUA_TNIL) {
    return luaL_error(L, "client:receive() not implemented yet");
  }
  int fd = ObjectFd(L);
  if (fd < 0) return PushClosed(L);
  Deadline deadline = ClientDeadline(L);
  SocketStream* stream = StreamOf(L, 1, true);
  std::string data;
  StreamResult r;
  switch (pattern) {
    case Pattern::kLine:
      r = stream->ReceiveLine(fd, deadline, &data);
      break;
    case Pattern::kCount:
      r = stream->ReceiveCount(fd, count, deadline, &data);
      break;
    case Pattern::kAll:
      r = stream->ReceiveAll(fd, deadline, &data);
      break;
  }
  if (r.status == StreamStatus::kStopped) EndRunAtStop(L);
  if (r.status == StreamStatus::kLimit) {
    lua_pushnil(L);
    lua_pushstring(L, kLimitExceeded);
    lua_pushlstring(L, data.data(), data.size());
    return 3;
  }
  if (r.status != StreamStatus::kOk) return PushFailure(L, StreamErrorText(r).c_str());
  lua_pushlstring(L, data.data(), data.size());
  return 1;
}

int ClientSend(lua_State* L) {
  luaL_checkudata(L, 1, kClient);
  size_t size = 0;
  const char* data = luaL_checklstring(L, 2, &size);
  // i and j as string.sub takes them.
  auto len = static_cast<lua_Integer>(size);
  lua_Integer i = luaL_optinteger(L, 3, 1);
  lua_Integer j = luaL_optinteger(L, 4, -1);
  if (i < 0) i = len + i + 1;
  if (j < 0) j = len + j + 1;
  if (i < 1) i = 1;
  if (j > len) j = len;
  std::string_view part;
  if (i <= j) part = std::string_view(data + (i - 1), static_cast<size_t>(j - i + 1));
  int fd = ObjectFd(L);
  if (fd < 0) return PushClosed(L);
  size_t written = 0;
  StreamResult r = SendAll(fd, part, ClientDeadline(L), &written);
  if (r.status == StreamStatus::kStopped) EndRunAtStop(L);
  if (r.status != StreamStatus::kOk) return PushFailure(L, StreamErrorText(r).c_str());
  lua_pushnumber(L, static_cast<lua_Number>(written));
  return 1;
}

// Calls the function in upvalue `up` with all arguments; returns its results.
int CallUpvalueWithArgs(lua_State* L, int up) {
  int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(up));
  lua_insert(L, 1);
  lua_call(L, n, LUA_MULTRET);
  return lua_gettop(L);
}

// A function that makes a socket (socket.tcp, tcp4, tcp6, connect,
// server:accept; LuaSocket's in upvalue 1), counting each one made.
int CountedCreate(lua_State* L) {
  int n = CallUpvalueWithArgs(L, 1);
  if (n > 0 && lua_isuserdata(L, 1)) CountOpen(L, 1);
  return n;
}

// close of any class (LuaSocket's in upvalue 1); a client also drops what it
// received and did not read.
int CountedClose(lua_State* L) {
  luaL_checktype(L, 1, LUA_TUSERDATA);
  CountClosed(L, 1);
  if (SocketStream* stream = StreamOf(L, 1, false)) stream->Reset();
  return CallUpvalueWithArgs(L, 1);
}

// The finaliser of any class (LuaSocket's __gc, which closes the descriptor,
// in upvalue 1).
int CountedGc(lua_State* L) {
  lua_settop(L, 1);
  CountClosed(L, 1);
  return CallUpvalueWithArgs(L, 1);
}

// dirty: whether received data waits in our buffer.
int ClientDirty(lua_State* L) {
  luaL_checkudata(L, 1, kClient);
  SocketStream* stream = StreamOf(L, 1, false);
  lua_pushboolean(L, stream != nullptr && stream->HasBuffered());
  return 1;
}

// Sleeps `seconds`, waking on the stop: once its grace has passed, the run
// ends. NaN, zero, negative and infinite durations return at once.
void SleepWatchingStop(lua_State* L, double seconds) {
  if (!(seconds > 0) || std::isinf(seconds)) return;
  Deadline deadline = Deadline::After(seconds).WithStop(StopOf(L));
  pollfd nothing{-1, 0, 0};
  StreamResult r = WaitReady(&nothing, deadline);
  if (r.status == StreamStatus::kStopped) EndRunAtStop(L);
}

int Sleep(lua_State* L) {
  SleepWatchingStop(L, luaL_checknumber(L, 1));
  return 0;
}

int Select(lua_State* L) {
  if (!lua_isnoneornil(L, 1) || !lua_isnoneornil(L, 2)) {
    return luaL_error(L, "socket.select() not implemented yet");
  }
  if (lua_type(L, 3) != LUA_TNUMBER) {
    return luaL_error(L, "Malformed timeout in call to socket.select(?,?,timeout)");
  }
  SleepWatchingStop(L, lua_tonumber(L, 3));
  lua_pushliteral(L, "timeout");
  return 1;
}

// socket.dns.toip(host): the first IPv4 address of `host` and the table
// {name=, alias={}, ip={...}}, as LuaSocket returns them; or nil, message.
int DnsToIp(lua_State* L) {
  const char* host = luaL_checkstring(L, 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  LookupResult lookup = LookUp(host, nullptr, hints, StopOf(L), std::nullopt);
  if (lookup.status == LookupResult::kStopped) EndRunAtStop(L);
  addrinfo* found = lookup.addresses.release();
  int rc = lookup.error;
  if (lookup.status != LookupResult::kFound) {
    if (rc == EAI_SYSTEM) errno = lookup.sys_errno;
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
      return PushFailure(L, "host not found");
    }
    std::string text =
        rc == EAI_SYSTEM ? StreamErrorText({StreamStatus::kError, errno}) : ::gai_strerror(rc);
    return PushFailure(L, text.c_str());
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
  std::vector<std::string> ips;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    bool seen = false;
    for (const std::string& ip : ips) seen = seen || ip == text;
    if (!seen) ips.emplace_back(text);
  }
  if (ips.empty()) return PushFailure(L, "host not found");
  lua_pushstring(L, ips[0].c_str());
  lua_createtable(L, 0, 3);
  lua_pushstring(L, found->ai_canonname != nullptr ? found->ai_canonname : host);
  lua_setfield(L, -2, "name");
  lua_newtable(L);
  lua_setfield(L, -2, "alias");
  lua_createtable(L, static_cast<int>(ips.size()), 0);
  for (size_t i = 0; i < ips.size(); ++i) {
    lua_pushstring(L, ips[i].c_str());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  lua_setfield(L, -2, "ip");
  return 2;
}

// LuaSocket's texts for getaddrinfo's failures (its own wording, not
// gai_strerror's).
std::string LookupErrorText(const LookupResult& r) {
  switch (r.error) {
    case EAI_AGAIN:
      return "temporary failure in name resolution";
    case EAI_BADFLAGS:
      return "invalid value for ai_flags";
    case EAI_FAIL:
      return "non-recoverable failure in name resolution";
    case EAI_FAMILY:
      return "ai_family not supported";
    case EAI_MEMORY:
      return "memory allocation failure";
    case EAI_NONAME:
      return "host or service not provided, or not known";
    case EAI_OVERFLOW:
      return "argument buffer overflow";
    case EAI_SERVICE:
      return "service not supported for socket type";
    case EAI_SOCKTYPE:
      return "ai_socktype not supported";
    case EAI_SYSTEM:
      return StreamErrorText({StreamStatus::kError, r.sys_errno});
    default:
      return ::gai_strerror(r.error);
  }
}

// LuaSocket's texts for a failed connect (its socket_strerror).
std::string ConnectErrorText(int err) {
  switch (err) {
    case EADDRINUSE:
      return "address already in use";
    case EISCONN:
      return "already connected";
    case EACCES:
      return "permission denied";
    case ECONNREFUSED:
      return "connection refused";
    case ECONNABORTED:
    case ECONNRESET:
      return "closed";
    case ETIMEDOUT:
      return "timeout";
    default:
      return StreamErrorText({StreamStatus::kError, err});
  }
}

// Calls method `name` of the object at 1 with the values pushed after it
// (`nargs` of them, on the top); leaves `nresults` results.
void CallMethod(lua_State* L, const char* name, int nargs, int nresults) {
  lua_getfield(L, 1, name);
  lua_pushvalue(L, 1);
  if (nargs > 0) {
    lua_insert(L, -nargs - 2);
    lua_insert(L, -nargs - 2);
  }
  lua_call(L, nargs + 1, nresults);
}

// While it lives, LuaSocket's own waits on the object at 1 do not wait
// (timeout 0); its block and total timeouts come back at the end. Ours wait
// instead, watching the stop (`deadline`: from the object's timeouts).
class OwnTimeoutsZero {
 public:
  explicit OwnTimeoutsZero(lua_State* L) : L_(L) {
    CallMethod(L, "gettimeout", 0, 2);
    block_ = lua_isnumber(L, -2) ? lua_tonumber(L, -2) : -1;
    total_ = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
    lua_pop(L, 2);
    lua_pushnumber(L, 0);
    lua_pushliteral(L, "b");
    CallMethod(L, "settimeout", 2, 0);
    lua_pushnumber(L, -1);
    lua_pushliteral(L, "t");
    CallMethod(L, "settimeout", 2, 0);
  }
  // REQUIRES: called before the object goes (a Lua error may end the call
  // first: then the object's run is over anyway).
  void Restore() {
    if (restored_) return;
    restored_ = true;
    lua_pushnumber(L_, block_);
    lua_pushliteral(L_, "b");
    CallMethod(L_, "settimeout", 2, 0);
    lua_pushnumber(L_, total_);
    lua_pushliteral(L_, "t");
    CallMethod(L_, "settimeout", 2, 0);
  }
  Deadline deadline() const { return TimeoutsDeadline(block_, total_).WithStop(StopOf(L_)); }
  // A time-out of 0 (set by the script for a non-blocking call): LuaSocket
  // does not wait at all, and neither do we.
  bool no_wait() const { return block_ == 0 || total_ == 0; }

 private:
  lua_State* L_;
  double block_ = -1;
  double total_ = -1;
  bool restored_ = false;
};

// The descriptor of the object at 1 through its own getfd method; -1 when
// closed.
int MethodFd(lua_State* L) {
  CallMethod(L, "getfd", 0, 1);
  const double fd = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
  lua_pop(L, 1);
  return fd >= 0 && fd <= std::numeric_limits<int>::max() ? static_cast<int>(fd) : -1;
}

// The address family that the master at 1 connects with.
int ObjectFamily(lua_State* L) {
  lua_getfield(L, 1, "getfamily");
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return AF_UNSPEC;
  }
  lua_pushvalue(L, 1);
  lua_call(L, 1, 1);
  const char* family = lua_tostring(L, -1);
  const int result = family == nullptr                           ? AF_UNSPEC
                     : std::string_view(family) == "inet4"       ? AF_INET
                     : std::string_view(family) == "inet6"       ? AF_INET6
                                                                 : AF_UNSPEC;
  lua_pop(L, 1);
  return result;
}

// One attempt of LuaSocket's connect (upvalue 1) at the numeric `address`,
// with its own waits off; waits for the outcome itself. Returns the failure's
// text, or "" once the object is a connected client.
std::string ConnectOnce(lua_State* L, const char* address, int port_index, const Deadline& deadline,
                        bool no_wait) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_pushstring(L, address);
  lua_pushvalue(L, port_index);
  lua_call(L, 3, 2);
  if (lua_toboolean(L, -2)) {
    lua_pop(L, 2);
    return "";
  }
  std::string err = lua_isstring(L, -1) ? lua_tostring(L, -1) : "connection failed";
  lua_pop(L, 2);
  if (err != "timeout" || no_wait) return err;
  // In progress: wait until the descriptor is writable.
  const int fd = MethodFd(L);
  if (fd < 0) return err;
  pollfd p{fd, POLLOUT, 0};
  StreamResult r = WaitReady(&p, deadline);
  if (r.status == StreamStatus::kStopped) return kStoppedText;
  if (r.status != StreamStatus::kOk) return StreamErrorText(r);
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) return ConnectErrorText(so_error);
  // Connected: the object becomes a client, as LuaSocket's connect makes it.
  luaL_getmetatable(L, kClient);
  lua_setmetatable(L, 1);
  return "";
}

// connect(host, port) on a master (or a closed client); LuaSocket's connect
// in upvalue 1. The name is looked up by us (luamods/name_lookup.h) and each
// address is tried in turn by LuaSocket with its own waits off, while ours
// watch the stop and the object's timeouts. Returns the object, now a
// client, or nil and LuaSocket's text for the failure.
int Connect(lua_State* L) {
  const char* host = luaL_checkstring(L, 2);
  luaL_checkany(L, 3);
  lua_settop(L, 3);
  if (!lua_isstring(L, 3)) luaL_checkstring(L, 3);
  OwnTimeoutsZero timeouts(L);
  const Deadline deadline = timeouts.deadline();
  std::vector<std::string> addresses;
  if (IsNumericHost(host)) {
    addresses.emplace_back(host);
  } else {
    addrinfo hints{};
    hints.ai_family = ObjectFamily(L);
    hints.ai_socktype = SOCK_STREAM;
    LookupResult found = LookUp(host, lua_tostring(L, 3), hints, StopOf(L), deadline.at());
    if (found.status == LookupResult::kStopped) {
      timeouts.Restore();
      EndRunAtStop(L);
    }
    if (found.status == LookupResult::kTimedOut) {
      timeouts.Restore();
      return PushFailure(L, "timeout");
    }
    if (found.status == LookupResult::kFailed) {
      timeouts.Restore();
      return PushFailure(L, LookupErrorText(found).c_str());
    }
    for (addrinfo* a = found.addresses.get(); a != nullptr; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN + 1];
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
        addresses.emplace_back(text);
      }
    }
  }
  std::string err = "host or service not provided, or not known";
  for (const std::string& address : addresses) {
    err = ConnectOnce(L, address.c_str(), 3, deadline, timeouts.no_wait());
    if (err.empty() || err == kStoppedText || err == "timeout") break;
  }
  timeouts.Restore();
  if (err == kStoppedText) EndRunAtStop(L);
  if (!err.empty()) return PushFailure(L, err.c_str());
  if (SocketStream* stream = StreamOf(L, 1, false)) stream->Reset();
  lua_settop(L, 1);
  return 1;
}

// server:accept(); LuaSocket's accept in upvalue 1, called with its own
// waits off while ours watch the stop and the server's timeouts.
int Accept(lua_State* L) {
  luaL_checkudata(L, 1, kServer);
  lua_settop(L, 1);
  OwnTimeoutsZero timeouts(L);
  const Deadline deadline = timeouts.deadline();
  for (;;) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_call(L, 1, 2);
    if (lua_isuserdata(L, -2)) {
      lua_pop(L, 1);
      CountOpen(L, -1);
      timeouts.Restore();
      return 1;  // the new client
    }
    const char* err = lua_tostring(L, -1);
    if (err == nullptr || std::string_view(err) != "timeout" || timeouts.no_wait()) break;
    lua_pop(L, 2);
    const int fd = MethodFd(L);
    if (fd < 0) {
      timeouts.Restore();
      return PushClosed(L);
    }
    pollfd p{fd, POLLIN, 0};
    StreamResult r = WaitReady(&p, deadline);
    if (r.status == StreamStatus::kStopped) {
      timeouts.Restore();
      EndRunAtStop(L);
    }
    if (r.status != StreamStatus::kOk) {
      timeouts.Restore();
      return PushFailure(L, StreamErrorText(r).c_str());
    }
  }
  timeouts.Restore();
  return 2;  // nil and LuaSocket's error
}

// socket.connect(address, port [, locaddr [, locport [, family]]]): a new
// object of socket.tcp (tcp4 for "inet", tcp6 for "inet6"; upvalues 1-3),
// bound when asked, then connected as master:connect does. LuaSocket's own
// function (upvalue 4) checks the arguments and raises its errors first.
int GlobalConnect(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  const char* family = luaL_optstring(L, 5, "unspec");
  const std::string_view f(family);
  if (f != "unspec" && f != "inet" && f != "inet6") {
    // LuaSocket's own argument error
    lua_pushvalue(L, lua_upvalueindex(4));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
  }
  lua_settop(L, 5);
  lua_pushvalue(L, lua_upvalueindex(f == "inet" ? 2 : f == "inet6" ? 3 : 1));
  lua_call(L, 0, 2);
  if (!lua_isuserdata(L, -2)) return 2;
  lua_pop(L, 1);
  const int obj = lua_gettop(L);
  CountOpen(L, obj);
  if (!lua_isnoneornil(L, 3)) {
    lua_getfield(L, obj, "bind");
    lua_pushvalue(L, obj);
    lua_pushvalue(L, 3);
    if (lua_isnoneornil(L, 4)) {
      lua_pushliteral(L, "0");
    } else {
      lua_pushvalue(L, 4);
    }
    lua_call(L, 3, 2);
    if (!lua_toboolean(L, -2)) {
      lua_getfield(L, obj, "close");
      lua_pushvalue(L, obj);
      lua_call(L, 1, 0);
      lua_pushnil(L);
      lua_pushvalue(L, -2);
      return 2;
    }
    lua_pop(L, 2);
  }
  // obj:connect(address, port)
  lua_getfield(L, obj, "connect");
  lua_pushvalue(L, obj);
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_call(L, 3, 2);
  if (lua_isnil(L, -2)) {
    lua_getfield(L, obj, "close");
    lua_pushvalue(L, obj);
    lua_call(L, 1, 0);
    return 2;
  }
  lua_pushvalue(L, obj);
  return 1;
}

// Stores a closure of `fn` as `name` in the table at `table`; its upvalues are
// the current values of the fields `upvalues` of the same table (LuaSocket's
// originals, read before anything there is replaced).
void SetClosure(lua_State* L, int table, const char* name, lua_CFunction fn,
                std::initializer_list<const char*> upvalues = {}) {
  for (const char* up : upvalues) {
    lua_getfield(L, table, up);
    if (!lua_isfunction(L, -1)) luaL_error(L, "socket.core: no method %s to lay over", up);
  }
  lua_pushcclosure(L, fn, static_cast<int>(upvalues.size()));
  lua_setfield(L, table, name);
}

void SetNotImplemented(lua_State* L, int table, const char* name, const char* message) {
  lua_pushstring(L, message);
  lua_pushcclosure(L, RaiseNotImplemented, 1);
  lua_setfield(L, table, name);
}

}  // namespace

int ReceiveLineAtMost(lua_State* L, int obj, size_t limit) {
  obj = Absolute(L, obj);
  luaL_checkudata(L, obj, kClient);
  // LuaSocket's own getfd and gettimeout, through the class's methods
  lua_getfield(L, obj, "getfd");
  lua_pushvalue(L, obj);
  lua_call(L, 1, 1);
  double fd = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
  lua_getfield(L, obj, "gettimeout");
  lua_pushvalue(L, obj);
  lua_call(L, 1, 2);
  double block = lua_isnumber(L, -2) ? lua_tonumber(L, -2) : NAN;
  double total = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : NAN;
  lua_pop(L, 3);
  if (!(fd >= 0 && fd <= std::numeric_limits<int>::max())) return PushClosed(L);
  SocketStream* stream = StreamOf(L, obj, true);
  std::string line;
  StreamResult r =
      stream->ReceiveLine(static_cast<int>(fd), TimeoutsDeadline(block, total).WithStop(StopOf(L)),
                          &line, limit);
  if (r.status == StreamStatus::kStopped) EndRunAtStop(L);
  if (r.status != StreamStatus::kOk) return PushFailure(L, StreamErrorText(r).c_str());
  lua_pushlstring(L, line.data(), line.size());
  return 1;
}

void InstallSocketOverlay(lua_State* L, int core_index) {
  int core = core_index > 0 ? core_index : lua_gettop(L) + 1 + core_index;

  for (const char* name : {kMaster, kClient, kServer}) {
    luaL_getmetatable(L, name);
    if (!lua_istable(L, -1)) luaL_error(L, "socket.core: no class %s", name);
    int meta = lua_gettop(L);
    lua_getfield(L, meta, "__index");
    if (!lua_istable(L, -1)) luaL_error(L, "socket.core: class %s has no methods", name);
    int methods = lua_gettop(L);
    const std::string_view cls(name);
    SetClosure(L, meta, "__gc", GuardAlloc<CountedGc>, {"__gc"});
    SetClosure(L, methods, "close", GuardAlloc<CountedClose>, {"close"});
    if (cls == kServer) SetClosure(L, methods, "accept", GuardAlloc<Accept>, {"accept"});
    if (cls != kServer) SetClosure(L, methods, "connect", GuardAlloc<Connect>, {"connect"});
    if (cls == kClient) {
      SetClosure(L, methods, "receive", GuardAlloc<ClientReceive>, {"getfd", "gettimeout"});
      SetClosure(L, methods, "send", GuardAlloc<ClientSend>, {"getfd", "gettimeout"});
      SetClosure(L, methods, "dirty", ClientDirty);
      for (const char* method :
           {"getpeername", "getsockname", "getstats", "setstats", "setoption", "shutdown"}) {
        std::string message = std::string("client:") + method + "() not implemented yet";
        SetNotImplemented(L, methods, method, message.c_str());
      }
    }
    lua_pop(L, 2);
  }

  for (const char* name : {"tcp", "tcp4", "tcp6"}) {
    SetClosure(L, core, name, GuardAlloc<CountedCreate>, {name});
  }
  // After tcp, tcp4 and tcp6: it makes its objects through the counted ones.
  SetClosure(L, core, "connect", GuardAlloc<GlobalConnect>, {"tcp", "tcp4", "tcp6", "connect"});
  for (const char* name : {"udp", "udp4", "udp6"}) {
    std::string message = std::string("socket.") + name + "() not implemented yet";
    SetNotImplemented(L, core, name, message.c_str());
  }
  lua_pushcfunction(L, GuardAlloc<Select>);
  lua_setfield(L, core, "select");
  lua_pushcfunction(L, Sleep);
  lua_setfield(L, core, "sleep");

  lua_getfield(L, core, "dns");
  if (!lua_istable(L, -1)) luaL_error(L, "socket.core: no dns table");
  int dns = lua_gettop(L);
  lua_pushcfunction(L, GuardAlloc<DnsToIp>);
  lua_setfield(L, dns, "toip");
  SetNotImplemented(L, dns, "tohostname", "socket.dns.tohostname() not implemented yet");
  lua_pop(L, 1);
}

}  // namespace luamods
