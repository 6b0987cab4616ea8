// The `sqlite3` script module: an SQLite client over libsqlite3.
//
//   local sqlite3 = require("sqlite3")
//   local db = sqlite3.new()              -- a client; nothing is open yet
//   db:set_timeout(ms)                    -- busy time-out, before or after open
//   db:open(path)                         -- true, or nil and a message
//   db:query(sql, ...)                    -- see below
//   db:close()                            -- true
//
// `open` creates the file when it is missing. The path is always a file name
// (or SQLite's ":memory:"): a name that starts with "file:" is not taken as
// an SQLite URI with options, but as the relative path it looks like.
// A client opens one database once; `open` on an open client returns nil and
// "already open".
//
// `query(sql, ...)` runs ONE statement. The extra arguments are bound, in
// order, to the statement's parameters (`?`, `?N`, `:name`, ...; by position):
// strings as text, numbers as integers when they are whole and within 64 bits
// (else as reals), booleans as 1/0, nil as NULL. Any other value raises an
// argument error. Results:
//   - a statement with result columns (SELECT, PRAGMA, ... RETURNING): an
//     array of rows, each a table keyed by column name; integers and reals
//     as numbers, text and blobs as strings, NULL leaves the key absent; no
//     rows give an empty table;
//   - any other statement: {affected_rows = n, insert_id = rowid}, where
//     insert_id is the rowid of the connection's most recent successful
//     INSERT (as sqlite3_last_insert_rowid reports it);
//   - text with no statement (blank or comments only): {affected_rows = 0,
//     insert_id = ...};
//   - nil and a message on failure: SQLite's own message, or one of ours for
//     a wrong count of arguments ("N arguments given, the statement has M
//     parameters") and for text holding more than one statement ("more than
//     one statement in the query"), in which case nothing runs.
//
// Use after `close`, including a second `close`, returns nil and "closed"; a
// client that was never opened returns nil and "not open" from `query`.
// A client dropped without `close` is closed by its finaliser.
//
// Thread-safety: a client belongs to the state (and the thread) that made it.
#pragma once

struct lua_State;

namespace luamods {

// The module's loader for package.preload["sqlite3"]: pushes the module table
// (and creates the client metatable when absent). Returns 1.
int OpenSqlite3(lua_State* L);

}  // namespace luamods
