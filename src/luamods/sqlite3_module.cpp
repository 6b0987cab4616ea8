#include "luamods/sqlite3_module.h"

#include <sqlite3.h>

#include <climits>
#include <cmath>
#include <lua.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "luamods/alloc_guard.h"
#include "luamods/client_objects.h"
#include "luamods/sqlite_stop.h"

namespace luamods::sqlite {
namespace {

constexpr char kMetatable[] = "sqlite3.client";
constexpr char kMsgClosed[] = "closed";
constexpr char kMsgNotOpen[] = "not open";
constexpr char kMsgAlreadyOpen[] = "already open";
constexpr char kMsgTrailing[] = "more than one statement in the query";

// Identifies this kind of handle to ReserveHandle/ReleaseHandle (client_objects.h).
constexpr char kHandleKind = 0;

// The userdata of a client. `db` is set while a database is open.
struct Client {
  sqlite3* db;
  bool closed;      // by close() or the finaliser: every later use fails
  BusyWait busy;    // the busy time-out, kept for a later open
  DbCharge charge;  // the open database's heap, charged to the memory limit
};

struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

Client* CheckClient(lua_State* L) {
  return static_cast<Client*>(luaL_checkudata(L, 1, kMetatable));
}

// Closes the database, if any; the client stays usable for nothing.
void Shut(lua_State* L, Client* client) {
  if (client->db != nullptr) {
    StopCharging(&client->charge);
    client->busy.charge = nullptr;
    sqlite3_close_v2(client->db);
    client->db = nullptr;
    ReleaseHandle(L, &kHandleKind);
  }
  client->closed = true;
}

int ApiNew(lua_State* L) {
  auto* client = static_cast<Client*>(lua_newuserdata(L, sizeof(Client)));
  *client = Client{nullptr, false, BusyWait{}, DbCharge{}};
  luaL_getmetatable(L, kMetatable);
  lua_setmetatable(L, -2);
  return 1;
}

int ApiOpen(lua_State* L) {
  Client* client = CheckClient(L);
  size_t len = 0;
  const char* arg = luaL_checklstring(L, 2, &len);
  if (client->closed) return PushFailure(L, kMsgClosed);
  if (client->db != nullptr) return PushFailure(L, kMsgAlreadyOpen);
  std::string path(arg, len);
  if (path.find('\0') != std::string::npos) return PushFailure(L, "path contains a zero byte");
  // The library is built to read "file:..." names as URIs with options;
  // "./" keeps such a name an ordinary relative path.
  if (path.starts_with("file:")) path.insert(0, "./");

  ReserveHandle(L, &kHandleKind);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    ReleaseHandle(L, &kHandleKind);
    return PushFailure(L, message.c_str());
  }
  client->db = db;
  WatchStopWhileBusy(db, &client->busy);
  StartCharging(L, db, &client->charge);
  client->busy.charge = &client->charge;
  lua_pushboolean(L, 1);
  return 1;
}

int ApiSetTimeout(lua_State* L) {
  Client* client = CheckClient(L);
  const double ms = luaL_checknumber(L, 2);
  if (client->closed) return PushFailure(L, kMsgClosed);
  // Not a number, zero or less: no waiting at all.
  client->busy.timeout_ms = ms >= INT_MAX ? INT_MAX : ms > 0 ? static_cast<int>(ms) : 0;
  lua_pushboolean(L, 1);
  return 1;
}

int ApiClose(lua_State* L) {
  Client* client = CheckClient(L);
  if (client->closed) return PushFailure(L, kMsgClosed);
  Shut(L, client);
  lua_pushboolean(L, 1);
  return 1;
}

int ApiGc(lua_State* L) {
  Shut(L, static_cast<Client*>(lua_touserdata(L, 1)));
  return 0;
}

// True when `rest` holds nothing but blanks, semicolons and comments.
bool OnlyBlanks(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      const size_t end = rest.find('\n', i);
      i = end == std::string_view::npos ? rest.size() : end + 1;
    } else if (rest.substr(i, 2) == "/*") {
      // An unterminated comment runs to the end, as SQLite reads it.
      const size_t end = rest.find("*/", i + 2);
      i = end == std::string_view::npos ? rest.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// Checks the types of the arguments from `first` on, before anything runs.
void CheckBindable(lua_State* L, int first) {
  for (int i = first; i <= lua_gettop(L); ++i) {
    switch (lua_type(L, i)) {
      case LUA_TNIL:
      case LUA_TBOOLEAN:
      case LUA_TNUMBER:
      case LUA_TSTRING:
        break;
      default:
        luaL_typerror(L, i, "string, number, boolean or nil");
    }
  }
}

int Bind(lua_State* L, sqlite3_stmt* stmt, int param, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN:
      return sqlite3_bind_int(stmt, param, lua_toboolean(L, idx));
    case LUA_TNUMBER: {
      const double d = lua_tonumber(L, idx);
      if (d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return sqlite3_bind_int64(stmt, param, static_cast<sqlite3_int64>(d));
      }
      return sqlite3_bind_double(stmt, param, d);
    }
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, idx, &len);
      return sqlite3_bind_text64(stmt, param, s, len, SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default:
      return sqlite3_bind_null(stmt, param);
  }
}

// Pushes the current row of `stmt` as a table keyed by column name.
void PushRow(lua_State* L, sqlite3_stmt* stmt, int columns) {
  lua_createtable(L, 0, columns);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    if (name == nullptr) continue;  // out of memory in the library
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL:
        continue;
      case SQLITE_INTEGER:
        lua_pushnumber(L, static_cast<lua_Number>(sqlite3_column_int64(stmt, i)));
        break;
      case SQLITE_FLOAT:
        lua_pushnumber(L, sqlite3_column_double(stmt, i));
        break;
      case SQLITE_BLOB: {
        const void* data = sqlite3_column_blob(stmt, i);
        const int len = sqlite3_column_bytes(stmt, i);
        lua_pushlstring(L, data != nullptr ? static_cast<const char*>(data) : "", len);
        break;
      }
      default: {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        const int len = sqlite3_column_bytes(stmt, i);
        lua_pushlstring(L, text != nullptr ? reinterpret_cast<const char*>(text) : "", len);
        break;
      }
    }
    lua_setfield(L, -2, name);
  }
}

void PushChanges(lua_State* L, sqlite3* db, sqlite3_int64 changes) {
  lua_createtable(L, 0, 2);
  lua_pushnumber(L, static_cast<lua_Number>(changes));
  lua_setfield(L, -2, "affected_rows");
  lua_pushnumber(L, static_cast<lua_Number>(sqlite3_last_insert_rowid(db)));
  lua_setfield(L, -2, "insert_id");
}

int ApiQuery(lua_State* L) {
  Client* client = CheckClient(L);
  size_t len = 0;
  const char* sql = luaL_checklstring(L, 2, &len);
  CheckBindable(L, 3);
  if (client->closed) return PushFailure(L, kMsgClosed);
  if (client->db == nullptr) return PushFailure(L, kMsgNotOpen);
  sqlite3* db = client->db;

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (len > INT_MAX) return PushFailure(L, "query too long");
  QueryStopWatch watch(L, db, &client->busy);  // reading the schema may wait for a lock
  if (sqlite3_prepare_v2(db, sql, static_cast<int>(len), &raw, &tail) != SQLITE_OK) {
    CheckStop(L);
    if (client->charge.refused) {
      SettleAfterRefusal(&client->charge);
      RaiseOutOfMemory(L);
    }
    return PushFailure(L, sqlite3_errmsg(db));
  }
  Statement stmt(raw);
  const size_t used = tail != nullptr ? static_cast<size_t>(tail - sql) : len;
  if (!OnlyBlanks(std::string_view(sql + used, len - used))) return PushFailure(L, kMsgTrailing);

  const int given = lua_gettop(L) - 2;
  const int wanted = stmt ? sqlite3_bind_parameter_count(stmt.get()) : 0;
  if (given != wanted) {
    lua_pushnil(L);
    lua_pushfstring(L, "%d arguments given, the statement has %d parameters", given, wanted);
    return 2;
  }
  if (!stmt) {  // blanks and comments only
    PushChanges(L, db, 0);
    return 1;
  }
  for (int i = 1; i <= given; ++i) {
    if (Bind(L, stmt.get(), i, i + 2) != SQLITE_OK) return PushFailure(L, sqlite3_errmsg(db));
  }

  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE,
  // so it is this statement's count only when the total has moved.
  const sqlite3_int64 total_before = sqlite3_total_changes64(db);
  const int columns = sqlite3_column_count(stmt.get());
  if (columns > 0) lua_newtable(L);
  int rows = 0;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      CheckStop(L);  // a query ended by the stop ends the run
      if (client->charge.refused) {
        stmt.reset();  // its rollback gives the new pages back
        SettleAfterRefusal(&client->charge);
        RaiseOutOfMemory(L);
      }
      return PushFailure(L, sqlite3_errmsg(db));
    }
    if (columns == 0) continue;
    PushRow(L, stmt.get(), columns);
    lua_rawseti(L, -2, ++rows);
  }
  stmt.reset();
  if (!UpdateCharge(&client->charge)) {
    // What the statement made is kept (it has ended), but this state's limit
    // has refused: the call fails and the worker replaces the state, which
    // closes the database.
    SettleAfterRefusal(&client->charge);
    RaiseOutOfMemory(L);
  }
  if (columns > 0) return 1;
  PushChanges(L, db, sqlite3_total_changes64(db) != total_before ? sqlite3_changes64(db) : 0);
  return 1;
}

const luaL_Reg kMethods[] = {{"open", GuardAlloc<ApiOpen>},
                             {"query", GuardAlloc<ApiQuery>},
                             {"set_timeout", ApiSetTimeout},
                             {"close", ApiClose},
                             {nullptr, nullptr}};

void PushMetatable(lua_State* L) { scriptmod::PushTypeMetatable(L, kMetatable, kMethods, ApiGc); }

}  // namespace
}  // namespace luamods::sqlite

int luamods::OpenSqlite3(lua_State* L) {
  luamods::sqlite::PushMetatable(L);
  lua_pop(L, 1);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, luamods::GuardAlloc<luamods::sqlite::ApiNew>);
  lua_setfield(L, -2, "new");
  return 1;
}
