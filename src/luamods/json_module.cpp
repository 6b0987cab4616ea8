#include "luamods/json_module.h"

#include <lua.hpp>
#include <new>
#include <string>

#include "luamods/alloc_guard.h"
#include "luamods/json_decode.h"
#include "luamods/json_encode.h"
#include "scriptmod/module_support.h"
#include "scriptmod/script_context.h"

namespace luamods {
namespace {

// Both functions take one argument: more is an error, not a silent option.
void CheckNoSecondArgument(lua_State* L) {
  if (lua_gettop(L) > 1) luaL_argerror(L, 2, "no value expected");
}

// More than what a Lua string takes beside its bytes.
constexpr size_t kStringHeader = 64;

// The state's writer is a userdata upvalue of `encode`.
int WriterGc(lua_State* L) {
  static_cast<json::Writer*>(lua_touserdata(L, 1))->~Writer();
  return 0;
}

int Encode(lua_State* L) {
  CheckNoSecondArgument(L);
  luaL_checkany(L, 1);
  auto* writer = static_cast<json::Writer*>(lua_touserdata(L, lua_upvalueindex(1)));
  std::string error;
  bool out_of_memory = false;
  if (!writer->Write(L, 1, &error, &out_of_memory)) {
    writer->Trim();
    // Past the memory limit the call fails like Lua's own allocations.
    if (out_of_memory) RaiseOutOfMemory(L);
    return scriptmod::PushFailure(L, error);
  }
  // The Lua string is a second copy of the text: when the limit has no room
  // for it, fail before making it, so that no half-done call keeps the text.
  const size_t size = writer->text().size();
  scriptmod::ScriptContext* context = scriptmod::ContextOf(L);
  if (context != nullptr) {
    if (!context->memory().Charge(size + kStringHeader)) {
      writer->Trim();
      RaiseOutOfMemory(L);
    }
    context->memory().Discharge(size + kStringHeader);
  }
  lua_pushlstring(L, writer->text().data(), size);
  writer->Trim();
  return 1;
}

int Decode(lua_State* L) {
  CheckNoSecondArgument(L);
  size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  std::string error;
  if (!json::Decode(L, std::string_view(text, len), &error))
    return scriptmod::PushFailure(L, error);
  return 1;
}

}  // namespace

int OpenJson(lua_State* L) {
  lua_createtable(L, 0, 2);
  scriptmod::ScriptContext* context = scriptmod::ContextOf(L);
  new (lua_newuserdata(L, sizeof(json::Writer)))
      json::Writer(context != nullptr ? &context->memory() : nullptr);
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, WriterGc);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_pushcclosure(L, GuardAlloc<Encode>, 1);
  lua_setfield(L, -2, "encode");
  lua_pushcfunction(L, GuardAlloc<Decode>);
  lua_setfield(L, -2, "decode");
  return 1;
}

}  // namespace luamods
