// The `clamd` script module: a client of ClamAV's scanning daemon for
// installations that run clamd without an ICAP server.
//
//   local clamd = require("clamd")
//   local c = assert(clamd.open("unix:/run/clamav/clamd.ctl"))  -- or "tcp://host:3310"
//   local ok, res = c:scan(io.open(env.Path, "rb"))
//   local kind, detail = clamd.verdict(ok, res)
//
// Module table:
//   TIMEOUT          60: seconds, the limit of each wait on clamd (connect,
//                    each send, the answer); read at every call
//   SCAN_TIMEOUT     nil: seconds that one command may take in all; nil means
//                    10 x TIMEOUT
//   open(address [, timeout])
//                    an object for the clamd at `address` ("unix:PATH" or
//                    "tcp://HOST:PORT", luaclamd/clamd_address.h), whose
//                    waits take `timeout` seconds instead of TIMEOUT; or nil
//                    and "invalid clamd address '...': why". Nothing is
//                    connected yet: every command has a connection of its own.
//   verdict(ok, res_or_err)
//                    kind, detail for what scan returned: "clean";
//                    "infected", the threat name; "unscanned", why (no answer:
//                    the message of the failure; or clamd's answer, see
//                    luaclamd/clamd_verdict.h); "error", the answer
// Object methods (each returns nil and "closed" after close):
//   c:scan(f)        streams the file object `f` (a Lua file, a protected file
//                    of the unprotect module, or any object with read) with
//                    INSTREAM. `f` is rewound first when it has seek, read to
//                    its end and then closed (as icap's reqmod source does).
//                    Lua files and protected files are read natively
//                    (scriptmod/native_reader.h), others by their read method.
//                    The file goes in chunks of 64 KiB; each time the bytes
//                    read pass a whole MiB, and once at the end, the count so
//                    far is reported with update_status("validating", n), the
//                    same counts that the icap module reports for its 1 MiB
//                    blocks (a 2.5 MiB file: 1048576, 2097152, 2621440; an
//                    empty file: none). Returns 1 and
//                    { reply = clamd's answer line, result = "OK" | "FOUND" |
//                    "ERROR" | "" (anything else), threat = the name before
//                    FOUND, bytes = bytes sent }; or nil and a message: the
//                    connection's failure ("connection refused", "timeout",
//                    ...), "clamd scan took longer than N seconds", or the
//                    file's read failure. An answer that clamd gives before
//                    the whole file is sent (its StreamMaxLength refusal) is
//                    the result, also when clamd has closed the connection.
//   c:ping()         true when clamd answers PONG within the time-out; else
//                    nil and a message ("unexpected answer to PING: ...")
//   c:version()      clamd's VERSION line ("ClamAV 1.0.5/27100/Tue ...") and a
//                    table { engine = "1.0.5", signatures = "27100" or nil,
//                    signatures_date = "Tue ..." or nil }; or nil, message
//   c:close()        marks the object closed; returns true
//   tostring(c)      "clamd ADDRESS" (" (closed)" after close)
//
// Every wait watches the script's stop (luamods/script_stop.h) and ends the
// run when its grace passes. Reading `f` may block as its own read would (a
// FIFO); that is beyond the stop, as for every file read. The host name of a
// "tcp://" address is resolved by open, with the system's resolver.
//
// Thread-safety: everything happens in the calling interpreter state.
#pragma once

struct lua_State;

namespace luaclamd {

// The loader for package.preload["clamd"]: pushes the module table. Returns 1.
int OpenClamd(lua_State* L);

}  // namespace luaclamd
