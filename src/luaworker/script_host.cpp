#include "luaworker/script_host.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <lua.hpp>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "luamods/script_stop.h"
#include "luaworker/pattern_guard.h"
#include "luaworker/table_concat.h"
#include "luaworker/preload.h"
#include "luaworker/string_patterns.h"
#include "luaworker/url_path.h"
#include "scriptmod/lua_file_reader.h"

namespace luaworker {
namespace {

constexpr char kErrorStatus[] = "error";
// The status of progress reports, which are no verdict.
constexpr std::string_view kProgressStatus = "validating";
constexpr int64_t kValidationErrorCode = 53;
constexpr char kValidationFailedPrefix[] = "VALIDATION FAILED: ";

// The marker that ends a description cut to kDescriptionCap bytes.
constexpr char kCutMarker[] = " [cut: description of ";

// `description` when it fits in kDescriptionCap bytes; else its first bytes
// (not splitting a UTF-8 sequence), then " [cut: description of N bytes]",
// kDescriptionCap bytes or fewer in all.
std::string_view CapDescription(std::string_view description, std::string* storage) {
  if (description.size() <= kDescriptionCap) return description;
  const std::string marker =
      std::string(kCutMarker) + std::to_string(description.size()) + " bytes]";
  size_t keep = kDescriptionCap - marker.size();
  // Back up over continuation bytes to the start of the sequence at `keep`.
  while (keep > 0 && (static_cast<unsigned char>(description[keep]) & 0xC0) == 0x80) --keep;
  storage->assign(description.substr(0, keep)).append(marker);
  return *storage;
}

// Argument `narg` as a string; anything else, numbers included, is an
// argument error. The view lives as long as the argument stays on the stack.
std::string_view CheckString(lua_State* L, int narg) {
  if (lua_type(L, narg) != LUA_TSTRING) luaL_typerror(L, narg, "string");
  size_t len = 0;
  const char* s = lua_tolstring(L, narg, &len);
  return std::string_view(s, len);
}

std::string RawField(lua_State* L, int table, const char* key) {
  lua_pushstring(L, key);
  lua_rawget(L, table);
  std::string text = RawToString(L, -1);
  lua_pop(L, 1);
  return text;
}

// update_status(status, bytes_processed [, description]); upvalue 1 is the
// worker's update queue, upvalue 2 its RunReports (or null). Returns the last
// argument passed.
int UpdateStatus(lua_State* L) {
  // A run past the stop's grace reports nothing more (a coroutine that was
  // interrupted may hand control back to code that would).
  luamods::CheckStop(L);
  auto* updates = static_cast<UpdateQueue*>(lua_touserdata(L, lua_upvalueindex(1)));
  std::string_view status = CheckString(L, 1);
  if (lua_type(L, 2) != LUA_TNUMBER) luaL_typerror(L, 2, "number");
  int64_t bytes = TruncateToInt64(lua_tonumber(L, 2));
  std::string_view description;
  std::string capped;
  if (!lua_isnoneornil(L, 3)) description = CapDescription(CheckString(L, 3), &capped);
  FileIdentity id = ReadFileIdentity(L, "update_status");

  api::FileTransferStatistic record;
  record.Status = std::string(status);
  record.BytesProcessed = bytes;
  record.SessionUuid = id.SessionUuid;
  record.FileId = id.FileId;
  record.ServerId = id.ServerId;
  if (status == kErrorStatus) {
    record.ErrorCode = kValidationErrorCode;
    record.ErrorDescription = std::string(kValidationFailedPrefix).append(description);
  }
  logging::Info("Updating status", {{"SessionUuid", id.SessionUuid},
                                    {"Path", id.Path},
                                    {"FileId", id.FileId},
                                    {"ServerId", id.ServerId},
                                    {"BytesProcessed", bytes},
                                    {"Status", status},
                                    {"ErrorDescription", description}});
  if (auto* reports = static_cast<RunReports*>(lua_touserdata(L, lua_upvalueindex(2)));
      reports != nullptr && status != kProgressStatus) {
    ++reports->final_statuses;
  }
  // Waits while the queue is full. A closed queue means the pipeline is gone;
  // the record has nowhere to go then.
  updates->Put(std::move(record));
  lua_pushvalue(L, lua_gettop(L));
  return 1;
}

// url_path(url): the decoded path component of `url`.
int UrlPathFn(lua_State* L) {
  std::string_view url = CheckString(L, 1);
  util::Result<std::string> path = UrlPath(url);
  if (!path.ok()) {
    const std::string& message = path.status().message();
    lua_pushlstring(L, message.data(), message.size());
    return lua_error(L);  // unwinds this frame: `path` is destroyed
  }
  lua_pushlstring(L, path->data(), path->size());
  return 1;
}

// kqlog(message): an information line with the file's identifying fields.
int KqLog(lua_State* L) {
  std::string_view message = CheckString(L, 1);
  FileIdentity id = ReadFileIdentity(L, "kqlog");
  logging::Info(message, {{"SessionUuid", id.SessionUuid},
                          {"Path", id.Path},
                          {"FileId", id.FileId},
                          {"ServerId", id.ServerId}});
  return 0;
}

}  // namespace

void OpenScriptHost(lua_State* L, UpdateQueue* updates, RunReports* reports) {
  ReplaceStringPatterns(L);
  GuardPatterns(L);
  ReplaceTableConcat(L);
  scriptmod::RegisterLuaFileReader(L);
  RegisterPreloads(L);
  lua_pushlightuserdata(L, updates);
  lua_pushlightuserdata(L, reports);
  lua_pushcclosure(L, UpdateStatus, 2);
  lua_setglobal(L, "update_status");
  lua_pushcfunction(L, UrlPathFn);
  lua_setglobal(L, "url_path");
  lua_pushcfunction(L, KqLog);
  lua_setglobal(L, "kqlog");
}

FileIdentity ReadFileIdentity(lua_State* L, const char* caller) {
  lua_getglobal(L, "env");
  if (!lua_istable(L, -1)) {
    luaL_error(L, "%s: env is not a table (got %s)", caller, luaL_typename(L, -1));
  }
  int env = lua_gettop(L);
  FileIdentity id;
  id.SessionUuid = RawField(L, env, "SessionUuid");
  id.Path = RawField(L, env, "Path");
  id.FileId = RawField(L, env, "FileId");
  lua_pushliteral(L, "ServerId");
  lua_rawget(L, env);
  if (lua_type(L, -1) != LUA_TNUMBER) {
    luaL_error(L, "%s: env.ServerId is not a number (got %s)", caller, luaL_typename(L, -1));
  }
  id.ServerId = TruncateToInt64(lua_tonumber(L, -1));
  lua_pop(L, 2);
  return id;
}

std::string RawToString(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, idx, &len);
      return std::string(s, len);
    }
    case LUA_TNUMBER: {
      char buf[LUAI_MAXNUMBER2STR];
      std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, lua_tonumber(L, idx));
      return buf;
    }
    case LUA_TBOOLEAN:
      return lua_toboolean(L, idx) ? "true" : "false";
    case LUA_TNIL:
    case LUA_TNONE:
      return "nil";
    default: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s: %p", luaL_typename(L, idx), lua_topointer(L, idx));
      return buf;
    }
  }
}

int64_t TruncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; every double below it truncates into range.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace luaworker
