// The `mysql` script module: a MySQL/MariaDB client over MariaDB Connector/C.
//
//   local mysql = require("mysql")
//   local db = mysql.new()
//   db:set_timeout(ms)          -- connect, read and write time-outs
//   db:connect{host=, port=, path=, database=, user=, password=, charset=}
//   db:query(sql)
//   db:set_keepalive()          -- hand the connection to the state's pool
//   db:close()
//   mysql.escape(s)             -- for use inside a quoted SQL literal
//
// connect: `path` (a unix socket) wins over `host`; with `host` the client
// always uses TCP, also for "localhost". `port` defaults to 3306. Absent
// `user`, `password` and `database` are left to the server's defaults;
// `charset` names the connection's character set (the library's default,
// utf8mb4, when absent). Returns true, or nil, message, error number and
// SQL state. A field of the wrong type (or a text with a zero byte, or a
// port outside 1..65535) raises an argument error. A client holds one
// connection at a time: connect on a connected client returns nil and
// "already connected". LOAD DATA LOCAL is off: the server cannot ask for
// local files.
//
// set_timeout(ms): the time-outs, in whole seconds rounded up (the library
// counts seconds); 0 or less means none. It applies to the connection the
// client holds and to every later connect. Returns true.
//
// query(sql) runs the text as one statement (several statements separated by
// semicolons are a syntax error on the server). Results:
//   - rows: an array of tables keyed by column name; numeric columns
//     (integers, DECIMAL, FLOAT, DOUBLE, YEAR) as numbers, everything else
//     (text, blobs, dates, bits) as strings of their exact length, SQL NULL
//     leaves the key absent; no rows give an empty table;
//   - other statements: {affected_rows=, insert_id=, warning_count=};
//   - failure: nil, message, error number, SQL state. A failed read (a
//     time-out, a lost server) leaves the connection unusable: the client
//     should close it.
//
// set_keepalive() puts the connection into the state's pool (mysql_pool.h)
// and leaves the client without one (it may connect again); a connect with
// the same host, port, path, database, user, password and charset takes it
// back after checking that it is alive. A connection that has seen a client
// error (lost, timed out) or is inside a transaction is closed instead.
// Returns true; nil and "not connected" when the client holds none.
//
// close() closes the connection (if any) and returns true. Any use after
// close, including a second close, returns nil and "closed". A client
// dropped without close is closed by its finaliser.
//
// escape(s) escapes NUL, newline, carriage return, backslash, both quotes
// and Ctrl-Z with backslashes, byte by byte. That is safe for connections in
// utf8mb4, utf8 or latin1 (the multi-byte characters of these never contain
// a backslash or quote byte) while the server's sql_mode does not include
// NO_BACKSLASH_ESCAPES.
//
// The password is used only to log in (and to tell pooled connections
// apart); it is never logged or shown.
//
// Thread-safety: the library is initialised once per process by the loader;
// a client and its connection belong to the state (and thread) that made it.
#pragma once

struct lua_State;

namespace luamods {

// The module's loader for package.preload["mysql"]: pushes the module table
// (and creates the client metatable when absent). Returns 1.
int OpenMysql(lua_State* L);

}  // namespace luamods
