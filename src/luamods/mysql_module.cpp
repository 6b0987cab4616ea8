#include "luamods/mysql_module.h"

#include <errmsg.h>
#include <mysql.h>
#include <sys/socket.h>
// The connection's I/O layer (a plugin interface of Connector/C): the only
// way to change the time-outs of a connection that is already open.
#include <ma_pvio.h>

#include <poll.h>

#include <charconv>
#include <cmath>
#include <lua.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "luamods/alloc_guard.h"
#include "luamods/client_objects.h"
#include "luamods/mysql_login.h"
#include "luamods/mysql_pool.h"
#include "luamods/mysql_stop.h"
#include "luamods/script_stop.h"
#include "luamods/socket_stream.h"
#include "scriptmod/script_context.h"

namespace luamods::mysql {
namespace {

constexpr char kMetatable[] = "mysql.client";
constexpr char kMsgClosed[] = "closed";
constexpr char kMsgNotConnected[] = "not connected";

// Identifies this kind of handle to ReserveHandle/ReleaseHandle (client_objects.h).
constexpr char kHandleKind = 0;

struct Client {
  MYSQL* conn = nullptr;
  unsigned timeout_s = 0;               // 0: none
  std::string key;                      // the pool key of `conn`
  std::optional<std::string> database;  // the one `conn` was asked to use
  std::string charset;                  // the character set `conn` started with
};

// The library's own cap on one packet (a row), 1 GiB.
constexpr uint64_t kLibraryPacketCap = 1ull << 30;

// TLS, when a connection uses it, at version 1.2 or later.
constexpr char kTlsVersions[] = "TLSv1.2,TLSv1.3";

// The userdata of a client; `client` is null once closed.
struct Box {
  Client* client;
};

struct ConnCloser {
  void operator()(MYSQL* conn) const { mysql_close(conn); }
};
using Conn = std::unique_ptr<MYSQL, ConnCloser>;

struct ResultFreer {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
using Result = std::unique_ptr<MYSQL_RES, ResultFreer>;

// The library asks every thread that uses it to announce itself, and to say
// goodbye when it ends.
void EnsureThreadInit() {
  struct ThreadInit {
    ThreadInit() { mysql_thread_init(); }
    ~ThreadInit() { mysql_thread_end(); }
  };
  thread_local ThreadInit init;
}

int PushError(lua_State* L, MYSQL* conn) {
  lua_pushnil(L);
  lua_pushstring(L, mysql_error(conn));
  lua_pushnumber(L, mysql_errno(conn));
  lua_pushstring(L, mysql_sqlstate(conn));
  return 4;
}

// A failure of a call that the stop may have cut short: ends the run when
// the stop's grace has passed, else pushes the error as PushError.
int PushStopOrError(lua_State* L, MYSQL* conn) {
  CheckStop(L);
  return PushError(L, conn);
}

bool IsClientError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= 5000 && code <= 5999);
}

Box* CheckBox(lua_State* L) { return static_cast<Box*>(luaL_checkudata(L, 1, kMetatable)); }

// Sets the read and write time-outs of an open connection.
void ApplyTimeouts(MYSQL* conn, unsigned seconds) {
  MARIADB_PVIO* pvio = conn->net.pvio;
  if (pvio == nullptr || pvio->methods == nullptr || pvio->methods->set_timeout == nullptr) return;
  pvio->methods->set_timeout(pvio, PVIO_READ_TIMEOUT, static_cast<int>(seconds));
  pvio->methods->set_timeout(pvio, PVIO_WRITE_TIMEOUT, static_cast<int>(seconds));
}

struct ConnectOptions {
  std::optional<std::string> host, path, database, user, password, charset;
  unsigned port = 3306;

  // Tells pooled connections apart: every field, length-prefixed.
  std::string Key() const {
    std::string key = std::to_string(port);
    for (const auto* field : {&host, &path, &database, &user, &password, &charset}) {
      key += field->has_value() ? '+' + std::to_string((*field)->size()) + ':' + **field : "-";
    }
    return key;
  }
};

std::optional<std::string> StringOption(lua_State* L, const char* name) {
  lua_getfield(L, 2, name);
  std::optional<std::string> value;
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    value.emplace(s, len);
    if (value->find('\0') != std::string::npos) {
      luaL_argerror(L, 2, lua_pushfstring(L, "'%s' contains a zero byte", name));
    }
  } else if (!lua_isnil(L, -1)) {
    luaL_argerror(L, 2,
                  lua_pushfstring(L, "'%s' must be a string, got %s", name, luaL_typename(L, -1)));
  }
  lua_pop(L, 1);
  return value;
}

ConnectOptions ReadOptions(lua_State* L) {
  luaL_checktype(L, 2, LUA_TTABLE);
  ConnectOptions opt;
  opt.host = StringOption(L, "host");
  opt.path = StringOption(L, "path");
  opt.database = StringOption(L, "database");
  opt.user = StringOption(L, "user");
  opt.password = StringOption(L, "password");
  opt.charset = StringOption(L, "charset");
  lua_getfield(L, 2, "port");
  if (!lua_isnil(L, -1)) {
    const double port = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
    if (!(port >= 1 && port <= 65535 && port == static_cast<unsigned>(port))) {
      luaL_argerror(L, 2, "'port' must be a whole number from 1 to 65535");
    }
    opt.port = static_cast<unsigned>(port);
  }
  lua_pop(L, 1);
  return opt;
}

const char* OrNull(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// mysql_real_connect through the connector's non-blocking interface, so
// that the waits for the server (its greeting above all, which a server
// that accepted the connection may never send) are ours and watch the stop
// of `L`: once it is over, the attempt is given up and the run ends.
MYSQL* ConnectWatchingStop(lua_State* L, MYSQL* conn, const char* host, const char* user,
                           const char* password, const char* database, unsigned port,
                           const char* path) {
  ScriptStop* stop = StopOf(L);
  if (stop == nullptr || mysql_optionsv(conn, MYSQL_OPT_NONBLOCK, 0) != 0) {
    return mysql_real_connect(conn, host, user, password, database, port, path, 0);
  }
  MYSQL* ret = nullptr;
  int status = mysql_real_connect_start(&ret, conn, host, user, password, database, port, path, 0);
  while (status != 0) {
    pollfd p{static_cast<int>(mysql_get_socket(conn)), 0, 0};
    if ((status & MYSQL_WAIT_READ) != 0) p.events |= POLLIN;
    if ((status & MYSQL_WAIT_WRITE) != 0) p.events |= POLLOUT;
    if ((status & MYSQL_WAIT_EXCEPT) != 0) p.events |= POLLPRI;
    Deadline deadline = Deadline::None();
    if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
      deadline = Deadline::After(mysql_get_timeout_value_ms(conn) / 1000.0);
    }
    StreamResult r = WaitReady(&p, deadline.WithStop(stop));
    if (r.status == StreamStatus::kStopped) EndRunAtStop(L);  // the caller's Conn closes it
    int happened = 0;
    if (r.status == StreamStatus::kTimeout) {
      happened = MYSQL_WAIT_TIMEOUT;
    } else {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) happened |= MYSQL_WAIT_READ;
      if ((p.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) happened |= MYSQL_WAIT_WRITE;
      if ((p.revents & POLLPRI) != 0) happened |= MYSQL_WAIT_EXCEPT;
      if (happened == 0) happened = status & ~MYSQL_WAIT_TIMEOUT;
    }
    status = mysql_real_connect_cont(&ret, conn, happened);
  }
  return ret;
}

// A new connection; null with the error pushed (4 values) on failure.
Conn Open(lua_State* L, const ConnectOptions& opt, unsigned timeout_s) {
  Conn conn(mysql_init(nullptr));
  if (!conn) {
    PushFailure(L, "out of memory");
    lua_pushnumber(L, CR_OUT_OF_MEMORY);
    lua_pushstring(L, "HY000");
    return nullptr;
  }
  unsigned protocol = opt.path ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(conn.get(), MYSQL_OPT_PROTOCOL, &protocol);
  unsigned no = 0;
  mysql_optionsv(conn.get(), MYSQL_OPT_LOCAL_INFILE, &no);
  if (mysql_optionsv(conn.get(), MARIADB_OPT_RESTRICTED_AUTH, LoginMethodList()) != 0 ||
      mysql_optionsv(conn.get(), MARIADB_OPT_TLS_VERSION, kTlsVersions) != 0) {
    PushFailure(L, "the MySQL client library does not take the login method or TLS version limits");
    lua_pushnumber(L, CR_UNKNOWN_ERROR);
    lua_pushstring(L, "HY000");
    return nullptr;
  }
  if (timeout_s > 0) {
    mysql_optionsv(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout_s);
    mysql_optionsv(conn.get(), MYSQL_OPT_READ_TIMEOUT, &timeout_s);
    mysql_optionsv(conn.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeout_s);
  }
  if (opt.charset) mysql_optionsv(conn.get(), MYSQL_SET_CHARSET_NAME, opt.charset->c_str());
  // The library reads a row into one buffer that it keeps for the
  // connection's life: no row larger than the state's memory limit.
  scriptmod::ScriptContext* context = scriptmod::ContextOf(L);
  if (context != nullptr && context->memory().limit() > 0 &&
      context->memory().limit() < kLibraryPacketCap) {
    unsigned long packet = static_cast<unsigned long>(context->memory().limit());
    mysql_optionsv(conn.get(), MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  }
  const char* host = opt.path ? "localhost" : opt.host->c_str();
  if (ConnectWatchingStop(L, conn.get(), host, OrNull(opt.user), OrNull(opt.password),
                          OrNull(opt.database), opt.port, OrNull(opt.path)) == nullptr) {
    const std::string refused = RefusedLoginText(conn.get());
    if (refused.empty()) {
      PushError(L, conn.get());
    } else {
      PushFailure(L, refused.c_str());
      lua_pushnumber(L, CR_PLUGIN_NOT_ALLOWED);
      lua_pushstring(L, "HY000");
    }
    return nullptr;
  }
  return conn;
}

int ApiNew(lua_State* L) {
  auto* box = static_cast<Box*>(lua_newuserdata(L, sizeof(Box)));
  box->client = nullptr;
  luaL_getmetatable(L, kMetatable);
  lua_setmetatable(L, -2);
  box->client = new Client();
  return 1;
}

int ApiConnect(lua_State* L) {
  Box* box = CheckBox(L);
  const ConnectOptions opt = ReadOptions(L);
  Client* client = box->client;
  if (client == nullptr) return PushFailure(L, kMsgClosed);
  if (client->conn != nullptr) return PushFailure(L, "already connected");
  if (!opt.host && !opt.path) return PushFailure(L, "neither host nor path given");
  EnsureThreadInit();

  std::string key = opt.Key();
  Conn conn;
  ConnectionPool& pool = ConnectionPool::Of(L);
  if (MYSQL* idle = pool.Take(key)) {
    conn.reset(idle);
    ApplyTimeouts(idle, client->timeout_s);
    int pinged;
    {
      MysqlStopWatch watch(L, idle);
      pinged = mysql_ping(idle);
    }
    CheckStop(L);
    if (pinged != 0) {
      // Gone while it waited, or the server does not answer: the others of
      // this key are most likely in the same state, and each would cost a
      // time-out to find out.
      conn.reset();
      pool.Drop(key);
    }
  }
  if (!conn) {
    conn = Open(L, opt, client->timeout_s);
    if (!conn) return 4;
  }
  ReserveHandle(L, &kHandleKind);
  client->conn = conn.release();
  client->key = std::move(key);
  client->database = opt.database;
  client->charset = mysql_character_set_name(client->conn);
  lua_pushboolean(L, 1);
  return 1;
}

int ApiSetTimeout(lua_State* L) {
  Box* box = CheckBox(L);
  const double ms = luaL_checknumber(L, 2);
  Client* client = box->client;
  if (client == nullptr) return PushFailure(L, kMsgClosed);
  // Whole seconds, rounded up; a NaN or a value of 0 or less: none.
  const double seconds = ms > 0 ? std::ceil(ms / 1000) : 0;
  client->timeout_s = seconds >= 1e6 ? 1000000 : static_cast<unsigned>(seconds);
  if (client->conn != nullptr) ApplyTimeouts(client->conn, client->timeout_s);
  lua_pushboolean(L, 1);
  return 1;
}

bool IsNumeric(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

// Values arrive as text. Numbers are read without regard to the locale; a
// text that is not a number (which a server should not send) stays a string.
void PushValue(lua_State* L, const MYSQL_FIELD& field, const char* data, unsigned long len) {
  if (IsNumeric(field.type)) {
    double number = 0;
    const auto [end, ec] = std::from_chars(data, data + len, number);
    if (ec == std::errc() && end == data + len) {
      lua_pushnumber(L, number);
      return;
    }
  }
  // Text and blobs alike: the exact bytes, NULs included.
  lua_pushlstring(L, data, len);
}

// What a row's values take in the state besides their bytes, about.
constexpr size_t kValueOverhead = 48;

// Pushes a table of the rows of `res`, an unbuffered result (mysql_use_result):
// the rows are read one at a time, so the library holds one row while the
// state holds the rows read so far, which its memory limit counts. Before a
// row goes into the state, the limit is asked for its size (`memory` may be
// null: no limit). False when reading failed (the connection's error says
// why) or, with *refused set, when the limit refused a row.
bool PushRows(lua_State* L, MYSQL* conn, MYSQL_RES* res, scriptmod::ScriptMemory* memory,
              bool* refused) {
  const unsigned columns = mysql_num_fields(res);
  const MYSQL_FIELD* fields = mysql_fetch_fields(res);
  lua_newtable(L);
  int rows = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    if (memory != nullptr) {
      size_t bytes = kValueOverhead;
      for (unsigned i = 0; i < columns; ++i) bytes += lengths[i] + kValueOverhead;
      if (!memory->Charge(bytes)) {
        *refused = true;
        return false;
      }
      memory->Discharge(bytes);  // a look only: Lua's allocator counts the row
    }
    lua_createtable(L, 0, static_cast<int>(columns));
    for (unsigned i = 0; i < columns; ++i) {
      if (row[i] == nullptr) continue;  // SQL NULL
      lua_pushlstring(L, fields[i].name, fields[i].name_length);
      PushValue(L, fields[i], row[i], lengths[i]);
      lua_rawset(L, -3);
    }
    lua_rawseti(L, -2, ++rows);
  }
  return mysql_errno(conn) == 0;
}

// Ends the client's connection in the middle of an unbuffered result `res`:
// the socket is shut first, so that freeing the result does not read the
// rows that are left.
void DropConnection(lua_State* L, Client* client, Result res) {
  const my_socket fd = mysql_get_socket(client->conn);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  res.reset();
  mysql_close(client->conn);
  client->conn = nullptr;
  ReleaseHandle(L, &kHandleKind);
}

// Reads and drops any further results (of a stored procedure), so that the
// connection is ready for the next query.
void DrainResults(MYSQL* conn) {
  while (mysql_more_results(conn) && mysql_next_result(conn) == 0) {
    Result(mysql_store_result(conn));
  }
}

int ApiQuery(lua_State* L) {
  Box* box = CheckBox(L);
  size_t len = 0;
  const char* sql = luaL_checklstring(L, 2, &len);
  Client* client = box->client;
  if (client == nullptr) return PushFailure(L, kMsgClosed);
  if (client->conn == nullptr) return PushFailure(L, kMsgNotConnected);
  EnsureThreadInit();
  MYSQL* conn = client->conn;
  MysqlStopWatch watch(L, conn);
  if (mysql_real_query(conn, sql, len) != 0) return PushStopOrError(L, conn);
  Result res(mysql_use_result(conn));
  if (res) {
    scriptmod::ScriptContext* context = scriptmod::ContextOf(L);
    bool refused = false;
    const bool read = PushRows(L, conn, res.get(), context != nullptr ? &context->memory() : nullptr,
                               &refused);
    if (refused) {
      // The rest of the result is not read: the connection goes, and the
      // call fails like Lua's own allocations.
      DropConnection(L, client, std::move(res));
      RaiseOutOfMemory(L);
    }
    res.reset();
    if (!read) return PushStopOrError(L, conn);
  } else if (mysql_field_count(conn) != 0) {
    return PushStopOrError(L, conn);
  } else {
    lua_createtable(L, 0, 3);
    lua_pushnumber(L, static_cast<lua_Number>(mysql_affected_rows(conn)));
    lua_setfield(L, -2, "affected_rows");
    lua_pushnumber(L, static_cast<lua_Number>(mysql_insert_id(conn)));
    lua_setfield(L, -2, "insert_id");
    lua_pushnumber(L, mysql_warning_count(conn));
    lua_setfield(L, -2, "warning_count");
  }
  DrainResults(conn);
  return 1;
}

// Returns `conn` to the state of a fresh login of `client`: the session's
// variables, temporary tables, locks and prepared statements go (the
// connection id stays), and the character set of the login comes back. False
// when that fails; the connection is then not to be used again.
bool ResetSession(MYSQL* conn, const Client& client) {
  if (mysql_reset_connection(conn) != 0) return false;
  if (mysql_set_character_set(conn, client.charset.c_str()) != 0) return false;
  const std::optional<std::string>& database = client.database;
  if (database) return mysql_select_db(conn, database->c_str()) == 0;
  // A reset keeps the current database, and none can be deselected: a
  // connection that has one is not like a fresh login without one.
  constexpr char kCurrent[] = "SELECT DATABASE()";
  if (mysql_real_query(conn, kCurrent, sizeof kCurrent - 1) != 0) return false;
  Result res(mysql_store_result(conn));
  if (!res) return false;
  MYSQL_ROW row = mysql_fetch_row(res.get());
  return row != nullptr && row[0] == nullptr;
}

int ApiSetKeepalive(lua_State* L) {
  Box* box = CheckBox(L);
  Client* client = box->client;
  if (client == nullptr) return PushFailure(L, kMsgClosed);
  if (client->conn == nullptr) return PushFailure(L, kMsgNotConnected);
  Conn conn(client->conn);
  client->conn = nullptr;
  ReleaseHandle(L, &kHandleKind);
  unsigned status = 0;
  mariadb_get_infov(conn.get(), MARIADB_CONNECTION_SERVER_STATUS, &status);
  // A broken connection is of no use to anyone, and an open transaction must
  // not be carried into the next file's queries.
  if (!IsClientError(mysql_errno(conn.get())) && (status & SERVER_STATUS_IN_TRANS) == 0 &&
      ResetSession(conn.get(), *client)) {
    ConnectionPool::Of(L).Put(std::move(client->key), conn.release());
  }
  client->key.clear();
  client->database.reset();
  client->charset.clear();
  lua_pushboolean(L, 1);
  return 1;
}

// Closes the client's connection and frees the client.
void Shut(lua_State* L, Box* box) {
  Client* client = box->client;
  if (client == nullptr) return;
  box->client = nullptr;
  if (client->conn != nullptr) {
    mysql_close(client->conn);
    ReleaseHandle(L, &kHandleKind);
  }
  delete client;
}

int ApiClose(lua_State* L) {
  Box* box = CheckBox(L);
  if (box->client == nullptr) return PushFailure(L, kMsgClosed);
  Shut(L, box);
  lua_pushboolean(L, 1);
  return 1;
}

int ApiGc(lua_State* L) {
  Shut(L, static_cast<Box*>(lua_touserdata(L, 1)));
  return 0;
}

int ApiEscape(lua_State* L) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (size_t i = 0; i < len; ++i) {
    const char* escaped = nullptr;
    switch (s[i]) {
      case '\0':
        escaped = "\\0";
        break;
      case '\n':
        escaped = "\\n";
        break;
      case '\r':
        escaped = "\\r";
        break;
      case '\\':
        escaped = "\\\\";
        break;
      case '\'':
        escaped = "\\'";
        break;
      case '"':
        escaped = "\\\"";
        break;
      case '\x1a':
        escaped = "\\Z";
        break;
    }
    if (escaped != nullptr) {
      luaL_addlstring(&b, escaped, 2);
    } else {
      luaL_addchar(&b, s[i]);
    }
  }
  luaL_pushresult(&b);
  return 1;
}

const luaL_Reg kMethods[] = {{"connect", GuardAlloc<ApiConnect>},
                             {"query", GuardAlloc<ApiQuery>},
                             {"set_timeout", ApiSetTimeout},
                             {"set_keepalive", ApiSetKeepalive},
                             {"close", ApiClose},
                             {nullptr, nullptr}};

void PushMetatable(lua_State* L) { scriptmod::PushTypeMetatable(L, kMetatable, kMethods, ApiGc); }

// 0 when the library is ready; its own code otherwise.
int InitLibrary() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    result = mysql_library_init(0, nullptr, nullptr);
    if (result == 0) InstallLoginMethods();
  });
  return result;
}

}  // namespace
}  // namespace luamods::mysql

int luamods::OpenMysql(lua_State* L) {
  if (luamods::mysql::InitLibrary() != 0) luaL_error(L, "the MySQL client library failed to start");
  luamods::mysql::PushMetatable(L);
  lua_pop(L, 1);
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, luamods::GuardAlloc<luamods::mysql::ApiNew>);
  lua_setfield(L, -2, "new");
  lua_pushcfunction(L, luamods::GuardAlloc<luamods::mysql::ApiEscape>);
  lua_setfield(L, -2, "escape");
  return 1;
}
