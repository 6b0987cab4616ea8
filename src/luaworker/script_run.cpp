#include "luaworker/script_run.h"

#include <lua.hpp>
#include <string>

#include "luaconv/file_record.h"
#include "luamods/script_stop.h"
#include "luaworker/script_host.h"

namespace luaworker {
namespace {

constexpr char kChunkName[] = "=<string>";

// Registry keys: the addresses of distinct bytes.
const char kRegistryKeys[2] = {};
const char* const kHandlerKey = &kRegistryKeys[0];
const char* const kChunkKey = &kRegistryKeys[1];

void PushKey(lua_State* L, const char* key) { lua_pushlightuserdata(L, const_cast<char*>(key)); }

// The pcall message handler: the error value as text followed by the stack
// traceback. Upvalue 1 is the traceback function of the debug library.
int MessageHandler(lua_State* L) {
  if (!lua_isstring(L, 1)) {
    std::string text = RawToString(L, 1);
    lua_settop(L, 0);
    lua_pushlstring(L, text.data(), text.size());
  }
  if (!lua_isfunction(L, lua_upvalueindex(1))) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 2);  // skip this handler
  lua_call(L, 2, 1);
  return 1;
}

struct PrepareContext {
  const api::FileTransferStatistic* record;
  std::string_view script;
};

// In protected mode: sets `env` and makes sure the compiled chunk is in the
// registry. A compile error is raised with the compiler's message.
int PrepareRun(lua_State* L) {
  auto* ctx = static_cast<PrepareContext*>(lua_touserdata(L, 1));
  luaconv::PushFileTransferStatistic(L, *ctx->record);
  lua_setglobal(L, "env");
  PushKey(L, kChunkKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isfunction(L, -1)) return 0;
  if (luaL_loadbuffer(L, ctx->script.data(), ctx->script.size(), kChunkName) != 0) {
    return lua_error(L);
  }
  PushKey(L, kChunkKey);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

util::Status Failure(lua_State* L) {
  std::string text = RawToString(L, -1);
  lua_settop(L, 0);
  return util::Status::Error(std::move(text));
}

}  // namespace

void PrepareScriptRuns(lua_State* L) {
  PushKey(L, kHandlerKey);
  lua_getglobal(L, "debug");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "traceback");
    lua_remove(L, -2);
  } else {
    lua_pop(L, 1);
    lua_pushnil(L);  // no traceback: the handler returns the message alone
  }
  lua_pushcclosure(L, MessageHandler, 1);
  lua_rawset(L, LUA_REGISTRYINDEX);
  // Hold the chunk's slot from the start, so that caching it never grows the
  // registry (no allocation outside protected mode).
  PushKey(L, kChunkKey);
  lua_pushboolean(L, 0);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

util::Status RunScriptForFile(lua_State* L, std::string_view script,
                              const api::FileTransferStatistic& record) {
  lua_settop(L, 0);
  PrepareContext ctx{&record, script};
  if (lua_cpcall(L, PrepareRun, &ctx) != 0) return Failure(L);

  // Neither of these pushes allocates: both keys are in the registry already.
  PushKey(L, kHandlerKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  PushKey(L, kChunkKey);
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  lua_setfenv(L, -2);
  // Set for every run: the previous run may have replaced or sped up the hook.
  luamods::ArmStopHook(L);
  if (lua_pcall(L, 0, 0, 1) != 0) return Failure(L);
  lua_settop(L, 0);
  return util::Status::Ok();
}

}  // namespace luaworker
