// The script host: what a validation script sees besides the language itself.
//
//   package.preload     the built-in modules (luaworker/preload.h)
//   update_status(status, bytes_processed [, description])
//                       puts a status record of the current file on the
//                       worker's update queue
//   url_path(url)       the decoded path component of a URL text
//   kqlog(message)      an information line in the Validator's log
//   env                 the current file's table, set by the worker per file
//
// update_status and kqlog read the file's identity from the global `env` at
// every call (raw lookups, so a script's metatables do not interfere).
// Argument errors use the interpreter's own wording, e.g.
// "bad argument #1 to 'update_status' (string expected, got number)"; a
// number is not taken for a string argument, nor a numeric string for a number.
//
// A description longer than kDescriptionCap bytes is cut to that size, its
// end replaced by " [cut: description of N bytes]" (N the length given), in
// the record and in the log line alike: what one call puts into the update
// pipeline (queue, batch, log) stays small whatever the script passes.
//
// Thread-safety: everything here runs on the thread that owns the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/records.h"
#include "pipeline/sync.h"

struct lua_State;

namespace luaworker {

using UpdateQueue = pipeline::BoundedQueue<api::FileTransferStatistic>;

// The longest description that update_status passes on, marker included.
inline constexpr size_t kDescriptionCap = 64 * 1024;

// Puts the pattern functions of the string library behind their checks
// (luaworker/pattern_guard.h) and table.concat's replacement in place, gives
// Lua's files their native reader (scriptmod/lua_file_reader.h), then registers the preloaded modules and the
// globals update_status (bound to `updates`, which must outlive the state),
// url_path and kqlog, in this order.
// REQUIRES: the standard libraries are open in `L`; run in protected mode.
// `reports` (may be null; must outlive the state) counts what update_status
// put on the queue; its owner resets it before each run.
struct RunReports {
  uint64_t final_statuses = 0;  // records with any status but "validating"
};
void OpenScriptHost(lua_State* L, UpdateQueue* updates, RunReports* reports = nullptr);

// The current file's identity as read from the global `env`.
struct FileIdentity {
  std::string SessionUuid;
  std::string Path;
  std::string FileId;
  int64_t ServerId = 0;
};

// Reads `env`: SessionUuid, Path and FileId as Lua's tostring gives them
// without metamethods ("nil" when absent), ServerId truncated toward zero.
// Raises a Lua error, naming `caller`, when `env` is not a table or its
// ServerId is not a number.
FileIdentity ReadFileIdentity(lua_State* L, const char* caller);

// The text of the value at `idx` as Lua's tostring gives it without
// metamethods: strings unchanged, numbers as "%.14g", "true"/"false", "nil",
// else "<type>: <address>".
std::string RawToString(lua_State* L, int idx);

// `d` truncated toward zero; NaN gives 0 and values beyond the range of
// int64 give its nearest end.
int64_t TruncateToInt64(double d);

}  // namespace luaworker
