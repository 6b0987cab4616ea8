/*
 * Wraps a connected Lua socket client in TLS and gives scripts an object with send, receive and
 * related methods. WrapTls borrows the client's descriptor, makes it non-blocking, and runs the
 * handshake through Drive, the loop that also carries reads and writes and waits whenever OpenSSL
 * asks for it. Receive takes its results from a buffer in TlsConn that Fill and Dirty append to,
 * so bytes read too early are kept for the next call. The Lua object owns the TlsConn, while its
 * environment keeps the client alive, and the client stays the owner of the descriptor.
 */
#include "luamods/tls_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <lua.hpp>
#include <string>
#include <string_view>

#include "luamods/script_stop.h"
#include "luamods/socket_stream.h"
#include "scriptmod/module_support.h"
#include "util/system_error.h"

namespace luamods {
namespace {

constexpr char kMetatable[] = "tls{client}";
constexpr size_t kReadPiece = 16 * 1024;

// The destructor frees the OpenSSL objects but leaves fd alone, since SSL_set_fd does not hand
// over the descriptor and the wrapped client closes it.
struct TlsConn {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  double timeout = -1;  // seconds; negative: no limit
  std::string buffer;   // buffer[start, size()) is unread
  size_t start = 0;
  bool ended = false;   // the peer closed (or the stream failed)
  bool closed = false;  // closed by the script

  TlsConn() = default;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;
  ~TlsConn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
  size_t buffered() const { return buffer.size() - start; }
  // Needs n <= buffered(). Storage is reset only once everything is read: with 10 bytes held,
  // Consume(4) just moves start to 4, and Consume(6) then empties the buffer.
  void Consume(size_t n) {
    start += n;
    if (start == buffer.size()) {
      buffer.clear();
      start = 0;
    }
  }
};

struct TlsBox {
  TlsConn* conn;
};

// How one OpenSSL call went, after waiting for what it needed.
struct Io {
  StreamStatus status = StreamStatus::kOk;
  std::string message;  // for kError
};

// The reason of the last OpenSSL failure in this thread's queue.
std::string SslReason(int err) {
  // Prefers OpenSSL's queued reason, then the errno value in `err` (0 for none), then a fixed
  // text. The queue is emptied so that old entries cannot colour a later call.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason != nullptr) return reason;
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
  }
  if (err != 0) return util::ErrnoText(err);
  return "connection closed";
}

// Made once per send or receive, so the timeout bounds the whole call, however many waits it
// takes.
Deadline DeadlineOf(lua_State* L, const TlsConn* c) {
  return Deadline::After(c->timeout).WithStop(StopOf(L));
}

// Runs `op` (an SSL call returning > 0 on success) until it succeeds, waiting
// on the descriptor for what OpenSSL wants. *ret holds the last result.
template <typename Op>
Io Drive(lua_State* L, TlsConn* c, const Deadline& deadline, Op op, int* ret) {
  for (;;) {
    // SSL_get_error looks at the error queue as well as the result, so leftovers would be taken
    // for this call's failure. Zeroing errno lets a SSL_ERROR_SYSCALL that set nothing be told
    // apart as an end of stream.
    ERR_clear_error();
    errno = 0;
    *ret = op();
    if (*ret > 0) return {};
    // Saved at once, before further library calls can overwrite errno.
    int saved = errno;
    int e = SSL_get_error(c->ssl, *ret);
    pollfd p = {c->fd, 0, 0};
    // The direction follows what OpenSSL wants, not which operation runs: a write may have to wait
    // for input, and a read for room to send.
    if (e == SSL_ERROR_WANT_READ) {
      p.events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      p.events = POLLOUT;
    } else if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && saved == 0 &&
                                              ERR_peek_error() == 0)) {
      return {StreamStatus::kEnd, {}};
    } else {
      return {StreamStatus::kError, SslReason(e == SSL_ERROR_SYSCALL ? saved : 0)};
    }
    StreamResult w = WaitReady(&p, deadline);
    if (w.status == StreamStatus::kStopped) EndRunAtStop(L);
    if (w.status == StreamStatus::kTimeout) return {StreamStatus::kTimeout, {}};
    if (w.status != StreamStatus::kOk) return {StreamStatus::kError, util::ErrnoText(w.error)};
  }
}

// Reads what is available (waiting for at least one byte) into the buffer.
Io Fill(lua_State* L, TlsConn* c, const Deadline& deadline) {
  if (c->ended) return {StreamStatus::kEnd, {}};
  // Checked before reading, so the unread bytes can pass the limit by at most one piece of 16 KiB.
  if (c->buffered() > kDefaultReceiveLimit) return {StreamStatus::kLimit, {}};
  size_t at = c->buffer.size();
  c->buffer.resize(at + kReadPiece);
  int n = 0;
  Io io = Drive(L, c, deadline,
                [&] { return SSL_read(c->ssl, c->buffer.data() + at, static_cast<int>(kReadPiece)); }, &n);
  // Trims the unused part of the piece. After a failed read n is 0 or negative and the buffer
  // returns to its earlier size.
  c->buffer.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
  // A timeout does not end the stream, so a later receive may carry on.
  if (io.status == StreamStatus::kEnd || io.status == StreamStatus::kError) c->ended = true;
  return io;
}

// Pushes nil and a reason and returns 2; Send and Receive add a third result for the progress
// made.
int PushIoFailure(lua_State* L, const Io& io) {
  switch (io.status) {
    case StreamStatus::kTimeout:
      lua_pushnil(L);
      lua_pushliteral(L, "timeout");
      return 2;
    case StreamStatus::kEnd:
      lua_pushnil(L);
      lua_pushliteral(L, "closed");
      return 2;
    case StreamStatus::kLimit:
      lua_pushnil(L);
      lua_pushstring(L, kLimitExceeded);
      return 2;
    default:
      lua_pushnil(L);
      lua_pushstring(L, io.message.c_str());
      return 2;
  }
}

TlsConn* CheckConn(lua_State* L) {
  auto* box = static_cast<TlsBox*>(luaL_checkudata(L, 1, kMetatable));
  return box->conn;
}

// Closes the client that the object holds (its environment's [1]).
void CloseClient(lua_State* L, int obj) {
  // The call is protected, so an error raised by the client's close is dropped. Either way only
  // the environment and the client are left to pop.
  lua_getfenv(L, obj);
  lua_rawgeti(L, -1, 1);
  if (!lua_isnil(L, -1)) {
    lua_getfield(L, -1, "close");
    lua_pushvalue(L, -2);
    if (lua_pcall(L, 1, 0, 0) != 0) lua_pop(L, 1);
  }
  lua_pop(L, 2);
}

int Close(lua_State* L) {
  TlsConn* c = CheckConn(L);
  // Closing twice is harmless and also returns 1. The close_notify has to go out before the client
  // closes the descriptor, and is skipped on an ended stream, where OpenSSL does not allow a
  // shutdown after a fatal error. The TlsConn itself stays until Gc, so later method calls can
  // still read `closed`.
  if (!c->closed) {
    c->closed = true;
    if (c->ssl != nullptr && !c->ended) {
      ERR_clear_error();
      SSL_shutdown(c->ssl);  // close_notify, without waiting for the peer's
      ERR_clear_error();
    }
    CloseClient(L, 1);
  }
  lua_pushinteger(L, 1);
  return 1;
}

// The client, referenced by nothing else, is collected with the object and
// closes its descriptor itself: no Lua code runs here.
int Gc(lua_State* L) {
  auto* box = static_cast<TlsBox*>(lua_touserdata(L, 1));
  if (box != nullptr && box->conn != nullptr) {
    delete box->conn;
    box->conn = nullptr;
  }
  return 0;
}

int SetTimeout(lua_State* L) {
  TlsConn* c = CheckConn(L);
  double t = luaL_optnumber(L, 2, -1);
  // NaN would make every comparison false, so it counts as no limit, like a missing argument.
  c->timeout = std::isnan(t) ? -1 : t;
  lua_pushinteger(L, 1);
  return 1;
}

int GetTimeout(lua_State* L) {
  TlsConn* c = CheckConn(L);
  lua_pushnumber(L, c->timeout);
  return 1;
}

int Send(lua_State* L) {
  TlsConn* c = CheckConn(L);
  size_t len = 0;
  const char* data = luaL_checklstring(L, 2, &len);
  lua_Integer i = luaL_optinteger(L, 3, 1);
  lua_Integer j = luaL_optinteger(L, 4, -1);
  const lua_Integer n = static_cast<lua_Integer>(len);
  // Positions count from 1, and negative ones from the end: for 5 bytes, i = -3 and j = -1 become
  // 3 and 5. An empty range skips the loop and returns j.
  if (i < 0) i = n + i + 1;
  if (j < 0) j = n + j + 1;
  if (i < 1) i = 1;
  if (j > n) j = n;
  if (c->closed || c->ended) return scriptmod::PushFailure(L, "closed");
  Deadline deadline = DeadlineOf(L, c);
  lua_Integer at = i;
  while (at <= j) {
    int w = 0;
    const char* from = data + at - 1;
    // Pieces of at most 1 MiB fit the int that SSL_write takes. It may accept fewer bytes than
    // offered, so `at` advances by w.
    const int chunk = static_cast<int>(std::min<lua_Integer>(j - at + 1, 1 << 20));
    Io io = Drive(L, c, deadline, [&] { return SSL_write(c->ssl, from, chunk); }, &w);
    if (io.status != StreamStatus::kOk) {
      if (io.status != StreamStatus::kTimeout) c->ended = true;
      int r = PushIoFailure(L, io);
      // The last position sent, from which the caller can resume: if 3 bytes went out from
      // position 1 before a timeout, this is 3 and the next send starts at 4.
      lua_pushinteger(L, at - 1);
      return r + 1;
    }
    at += w;
  }
  lua_pushinteger(L, j);
  return 1;
}

int Receive(lua_State* L) {
  TlsConn* c = CheckConn(L);
  // Only `closed` is tested here, because bytes buffered before the peer ended the stream can
  // still be read.
  if (c->closed) return scriptmod::PushFailure(L, "closed");
  Deadline deadline = DeadlineOf(L, c);
  // Hands over the unread bytes as the third result and removes them from the buffer, so the
  // caller must keep them to continue after a timeout.
  auto fail = [&](const Io& io, size_t partial) {
    int r = PushIoFailure(L, io);
    lua_pushlstring(L, c->buffer.data() + c->start, partial);
    c->Consume(partial);
    return r + 1;
  };
  // Tests the actual type, so a numeric string such as "10" is treated as a pattern and rejected.
  if (lua_type(L, 2) == LUA_TNUMBER) {
    lua_Number want = lua_tonumber(L, 2);
    // Zero, negative and NaN counts become 0 and yield an empty string without reading. The cap
    // keeps the conversion from a huge number or infinity defined.
    size_t count = want > 0 ? static_cast<size_t>(std::min<lua_Number>(want, 1e15)) : 0;
    if (count > kDefaultReceiveLimit) count = kDefaultReceiveLimit + 1;
    while (c->buffered() < count) {
      Io io = Fill(L, c, deadline);
      if (io.status != StreamStatus::kOk) return fail(io, c->buffered());
    }
    lua_pushlstring(L, c->buffer.data() + c->start, count);
    c->Consume(count);
    return 1;
  }
  const char* pattern = luaL_optstring(L, 2, "*l");
  if (pattern[0] == '*' && pattern[1] == 'a') {
    for (;;) {
      // Here the end of the stream is success: whatever was gathered is returned, or an empty
      // string if there was nothing.
      Io io = Fill(L, c, deadline);
      if (io.status == StreamStatus::kEnd) break;
      if (io.status != StreamStatus::kOk) return fail(io, c->buffered());
    }
    size_t n = c->buffered();
    lua_pushlstring(L, c->buffer.data() + c->start, n);
    c->Consume(n);
    return 1;
  }
  if (!(pattern[0] == '*' && pattern[1] == 'l')) return luaL_argerror(L, 2, "invalid receive pattern");
  // Nothing is consumed while the loop runs, so this offset stays valid and old bytes are not
  // searched again. The view is rebuilt each round because Fill may move the storage.
  size_t searched = 0;
  for (;;) {
    std::string_view have(c->buffer.data() + c->start, c->buffered());
    size_t eol = have.find('\n', searched);
    if (eol != std::string_view::npos) {
      // Drops a carriage return only directly before the newline: for "ab\r\n", eol is 3, the line
      // is 2 bytes long and 4 bytes are consumed.
      size_t len = eol > 0 && have[eol - 1] == '\r' ? eol - 1 : eol;
      lua_pushlstring(L, have.data(), len);
      c->Consume(eol + 1);
      return 1;
    }
    searched = have.size();
    Io io = Fill(L, c, deadline);
    if (io.status != StreamStatus::kOk) return fail(io, c->buffered());
  }
}

int Dirty(lua_State* L) {
  TlsConn* c = CheckConn(L);
  // SSL_pending is asked because bytes OpenSSL has already decrypted no longer make the descriptor
  // readable. An ended or closed connection also counts as dirty.
  bool waiting = c->buffered() > 0 || c->ended || c->closed || SSL_pending(c->ssl) > 0;
  if (!waiting) {
    pollfd p = {c->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      // Something came: data, or only records without any (a session
      // ticket). One read that does not wait tells them apart.
      size_t at = c->buffer.size();
      // Data found by this probe stays in the buffer for the next receive.
      c->buffer.resize(at + kReadPiece);
      ERR_clear_error();
      int n = SSL_read(c->ssl, c->buffer.data() + at, static_cast<int>(kReadPiece));
      c->buffer.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n > 0) {
        waiting = true;
      } else {
        int e = SSL_get_error(c->ssl, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          c->ended = true;
          waiting = true;
        }
        ERR_clear_error();
      }
    }
  }
  lua_pushboolean(L, waiting);
  return 1;
}

const luaL_Reg kMethods[] = {
    {"send", Send},     {"receive", Receive}, {"settimeout", SetTimeout}, {"gettimeout", GetTimeout},
    {"dirty", Dirty},   {"close", Close},     {nullptr, nullptr},
};

// The 16 bytes hold either address family. A bracketed IPv6 address does not parse and is handled
// as a name.
bool IsAddress(const char* host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Sets up `c` for `host`; an empty string, or the reason it failed.
std::string Prepare(TlsConn* c, const char* host, const char* cafile, bool insecure) {
  c->ctx = SSL_CTX_new(TLS_client_method());
  if (c->ctx == nullptr) return SslReason(0);
  SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
  // After a timeout a script may repeat the write from a Lua string at another address, which
  // OpenSSL refuses unless moving buffers are accepted.
  SSL_CTX_set_mode(c->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!insecure) {
    if (SSL_CTX_set_default_verify_paths(c->ctx) != 1) return SslReason(0);
    // `cafile` adds to the system's default authorities and does not replace them; it is ignored
    // when `insecure` is set.
    if (cafile != nullptr && SSL_CTX_load_verify_locations(c->ctx, cafile, nullptr) != 1) {
      return std::string("the CA file ") + cafile + " could not be read: " + SslReason(0);
    }
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
  }
  c->ssl = SSL_new(c->ctx);
  if (c->ssl == nullptr || SSL_set_fd(c->ssl, c->fd) != 1) return SslReason(0);
  // Server name indication carries host names, not addresses, so it is sent only for names, even
  // when `insecure`. The certificate is matched against the address or the name accordingly.
  if (IsAddress(host)) {
    if (!insecure && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), host) != 1) {
      return SslReason(0);
    }
  } else {
    if (SSL_set_tlsext_host_name(c->ssl, host) != 1) return SslReason(0);
    if (!insecure && SSL_set1_host(c->ssl, host) != 1) return SslReason(0);
  }
  return {};
}

}  // namespace

int WrapTls(lua_State* L) {
  luaL_checkany(L, 1);
  const char* host = luaL_checkstring(L, 2);
  const char* cafile = luaL_optstring(L, 3, nullptr);
  const bool insecure = lua_toboolean(L, 4) != 0;
  // Fixes the stack at four slots, so that the userdata created below lands at index 5.
  lua_settop(L, 4);
  // The client's descriptor and timeout.
  lua_getfield(L, 1, "getfd");
  lua_pushvalue(L, 1);
  lua_call(L, 1, 1);
  const lua_Number fd = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
  lua_pop(L, 1);
  lua_getfield(L, 1, "gettimeout");
  lua_pushvalue(L, 1);
  lua_call(L, 1, 1);
  const double timeout = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
  lua_pop(L, 1);
  // Written as a negated range so that NaN fails too; whatever passes fits an int.
  if (!(fd >= 0 && fd <= 1 << 30)) return scriptmod::PushFailure(L, "closed");

  auto* box = static_cast<TlsBox*>(lua_newuserdata(L, sizeof(TlsBox)));  // 5
  // Set before the metatable is attached: if a later Lua allocation raises an error, Gc finds null
  // and has nothing to delete.
  box->conn = nullptr;
  scriptmod::PushTypeMetatable(L, kMetatable, kMethods, Gc);
  lua_setmetatable(L, 5);
  // The reference in the environment keeps the client, and with it the descriptor, from being
  // collected before this object.
  lua_createtable(L, 1, 0);
  lua_pushvalue(L, 1);
  lua_rawseti(L, -2, 1);
  lua_setfenv(L, 5);
  box->conn = new TlsConn();
  TlsConn* c = box->conn;
  c->fd = static_cast<int>(fd);
  c->timeout = timeout;
  int flags = ::fcntl(c->fd, F_GETFL);
  // On a blocking descriptor the SSL calls would wait by themselves, past the deadline and the
  // script's stop.
  if (flags >= 0) ::fcntl(c->fd, F_SETFL, flags | O_NONBLOCK);

  // A failed handshake closes the client as well, since the stream may already have carried TLS
  // bytes and is of no use for plain traffic.
  auto failed = [&](const std::string& why) {
    c->closed = true;
    CloseClient(L, 5);
    return scriptmod::PushFailure(L, std::string("TLS handshake with ") + host + " failed: " + why);
  };
  std::string why = Prepare(c, host, cafile, insecure);
  if (!why.empty()) return failed(why);
  int r = 0;
  Io io = Drive(L, c, DeadlineOf(L, c), [&] { return SSL_connect(c->ssl); }, &r);
  if (io.status != StreamStatus::kOk) {
    long v = SSL_get_verify_result(c->ssl);
    // A timeout is reported first; after that a certificate problem goes before the general
    // OpenSSL text, as it names the cause more exactly.
    if (io.status == StreamStatus::kTimeout) return failed("timeout");
    if (v != X509_V_OK) return failed(std::string("certificate verify failed: ") + X509_verify_cert_error_string(v));
    if (io.status == StreamStatus::kEnd) return failed("connection closed");
    return failed(io.message);
  }
  lua_pushvalue(L, 5);
  return 1;
}

}  // namespace luamods
