#include "unprotect/unprotect_module.h"

#include <cmath>
#include <cstdint>
#include <lua.hpp>
#include <string>

#include "scriptmod/module_support.h"
#include "scriptmod/native_reader.h"
#include "scriptmod/script_context.h"
#include "unprotect/crypto_state.h"

namespace unprotect {
namespace {

constexpr char kMetatable[] = "ENCFILE*";
constexpr char kMsgTooSmall[] = "Output buffer too small";
constexpr char kMsgBadFormat[] = "Unimplemented read format";
constexpr size_t kChunk = file_crypto_chunksize;
constexpr size_t kReadChunk = kqcrypto_read_chunk;

// The userdata of a script object. `state` is null once the object has been
// closed (by `close` or by its finaliser).
struct Box {
  CryptoState* state;
};

// The object argument: a userdata with the "ENCFILE*" metatable.
Box* CheckCryptoState(lua_State* L) {
  luaL_checktype(L, 1, LUA_TUSERDATA);
  Box* box = scriptmod::TestBox<Box>(L, 1, kMetatable);
  if (box == nullptr) luaL_argerror(L, 1, "cryptostate expected");
  return box;
}

void CloseBox(Box* box) {
  delete box->state;
  box->state = nullptr;
}

int ApiClose(lua_State* L) {
  CloseBox(CheckCryptoState(L));
  lua_settop(L, 1);
  return 1;
}

int ApiGc(lua_State* L) {
  CloseBox(static_cast<Box*>(lua_touserdata(L, 1)));
  return 0;
}

// The spare engine record of the state's context; null without a context.
scriptmod::SpareBlock* SpareRecord(lua_State* L) {
  scriptmod::ScriptContext* context = scriptmod::ContextOf(L);
  return context != nullptr ? &context->decryption_record() : nullptr;
}

int ApiReadAll(lua_State* L, CryptoState* state) {
  StringWriter writer;
  Transfer t = state->DecryptAll(writer);
  if (!t.status.ok()) return scriptmod::PushFailure(L, t.status.message());
  if (writer.data().empty()) return scriptmod::PushFailure(L, kMsgEof);
  lua_pushlstring(L, writer.data().data(), writer.data().size());
  return 1;
}

int ApiRead(lua_State* L) {
  Box* box = CheckCryptoState(L);
  int type = lua_type(L, 2);
  if (type == LUA_TSTRING) {
    size_t len = 0;
    const char* format = lua_tolstring(L, 2, &len);
    if (len < 2 || format[0] != '*' || format[1] != 'a')
      return scriptmod::PushFailure(L, kMsgBadFormat);
    if (box->state == nullptr) return scriptmod::PushFailure(L, kMsgClosed);
    return ApiReadAll(L, box->state);
  }
  if (type != LUA_TNUMBER) luaL_typerror(L, 2, "number or string");
  const double count = std::trunc(lua_tonumber(L, 2));
  if (!(count >= static_cast<double>(kChunk))) return scriptmod::PushFailure(L, kMsgTooSmall);
  if (box->state == nullptr) return scriptmod::PushFailure(L, kMsgClosed);
  // The engine hands out at most one read chunk per call, so a larger
  // buffer would never be filled.
  const size_t size =
      count >= static_cast<double>(kReadChunk) ? kReadChunk : static_cast<size_t>(count);
  std::vector<uint8_t>& buffer = box->state->Buffer(size);
  util::Result<size_t> got = box->state->Read(buffer);
  if (!got.ok()) return scriptmod::PushFailure(L, got.status().message());
  lua_pushlstring(L, reinterpret_cast<const char*>(buffer.data()), got.value());
  return 1;
}

int ApiSize(lua_State* L) {
  Box* box = CheckCryptoState(L);
  if (box->state == nullptr) return scriptmod::PushFailure(L, kMsgClosed);
  lua_pushnumber(L, static_cast<lua_Number>(box->state->Size()));
  return 1;
}

// `target` = `base` + `delta`, false when it falls outside 0..2^64-1.
bool AddOffset(uint64_t base, int64_t delta, uint64_t* target) {
  if (delta >= 0) {
    *target = base + static_cast<uint64_t>(delta);
    return *target >= base;
  }
  uint64_t magnitude = static_cast<uint64_t>(-(delta + 1)) + 1;
  if (magnitude > base) return false;
  *target = base - magnitude;
  return true;
}

int ApiSeek(lua_State* L) {
  Box* box = CheckCryptoState(L);
  const std::string whence = lua_isnoneornil(L, 2) ? "cur" : scriptmod::CheckString(L, 2);
  const double number = std::trunc(luaL_optnumber(L, 3, 0));
  if (!std::isfinite(number) || std::fmod(number, static_cast<double>(kChunk)) != 0) {
    return scriptmod::PushFailure(L, kMsgUnaligned);
  }
  if (box->state == nullptr) return scriptmod::PushFailure(L, kMsgClosed);
  CryptoState* state = box->state;
  // Multiples of 128 outside the signed 64-bit range cannot be positions.
  const bool representable = number >= -9223372036854775808.0 && number < 9223372036854775808.0;
  const int64_t offset = representable ? static_cast<int64_t>(number) : 0;
  util::Status moved;
  if (whence == "set" || whence == "cur") {
    uint64_t target = 0;
    uint64_t base = whence == "set" ? 0 : state->Position();
    if (!representable || !AddOffset(base, offset, &target))
      return scriptmod::PushFailure(L, kMsgOutOfRange);
    // An unaligned target (from an unaligned current position) is refused
    // by the engine and changes nothing.
    if (target % kChunk == 0) moved = state->Seek(target);
  } else if (whence == "end") {
    // The end is the end: what is left of an earlier read chunk is dropped,
    // or it would be handed out next and the position would stop short.
    const uint64_t size = state->Size();
    state->DiscardPending();
    moved = state->Seek(size - size % kChunk);
    if (moved.ok() && size % kChunk != 0) {
      // Decrypt the last partial chunk, which carries the position to the end.
      std::vector<uint8_t> scratch(kChunk);
      size_t produced = 0;
      (void)state->DecryptSome(scratch, &produced);
    }
  }
  if (!moved.ok()) return scriptmod::PushFailure(L, moved.message());
  lua_pushnumber(L, static_cast<lua_Number>(state->Position()));
  return 1;
}

void PushMetatable(lua_State* L);

int ApiOpen(lua_State* L) {
  const std::string path = scriptmod::CheckString(L, 1);
  const std::string passphrase = scriptmod::CheckString(L, 2);
  auto opened = CryptoState::Open(path, passphrase, SpareRecord(L));
  if (!opened.ok()) return scriptmod::PushFailure(L, opened.status().message());
  std::unique_ptr<CryptoState> state = std::move(opened).value();
  Box* box = scriptmod::NewBox<Box>(L);
  PushMetatable(L);
  lua_setmetatable(L, -2);
  box->state = state.release();
  return 1;
}

int ApiDecryptFile(lua_State* L) {
  const std::string passphrase = scriptmod::CheckString(L, 1);
  const std::string in_path = scriptmod::CheckString(L, 2);
  const std::string out_path = scriptmod::CheckString(L, 3);
  Transfer t = CryptoState::DecryptFile(in_path, out_path, passphrase, SpareRecord(L));
  if (!t.status.ok()) return scriptmod::PushFailure(L, t.status.message());
  lua_pushnumber(L, static_cast<lua_Number>(t.total));
  lua_pushnil(L);
  return 2;
}

const luaL_Reg kEncFileMethods[] = {{"close", ApiClose},
                                    {"read", ApiRead},
                                    {"size", ApiSize},
                                    {"seek", ApiSeek},
                                    {nullptr, nullptr}};

// The module-only functions; the methods are added from the metatable.
const luaL_Reg kModuleFunctions[] = {
    {"open", ApiOpen}, {"decrypt_file", ApiDecryptFile}, {nullptr, nullptr}};

// The native reader of the objects (scriptmod/native_reader.h): any count,
// what a read below 128 bytes decrypts beyond it kept by the object.
bool IsOpenObject(lua_State* L, int idx) {
  Box* box = scriptmod::TestBox<Box>(L, idx, kMetatable);
  return box != nullptr && box->state != nullptr;
}

scriptmod::NativeRead ReadObject(lua_State* L, int idx, char* out, size_t size) {
  scriptmod::NativeRead r;
  Box* box = scriptmod::TestBox<Box>(L, idx, kMetatable);
  util::Result<size_t> got =
      box == nullptr || box->state == nullptr
          ? util::Result<size_t>::Error(kMsgClosed)
          : box->state->ReadAny(reinterpret_cast<uint8_t*>(out), size);
  if (got.ok()) {
    r.count = got.value();
  } else if (got.status().message() != kMsgEof) {
    r.outcome = scriptmod::NativeRead::Outcome::kFailed;
    r.message = got.status().message();
  }
  return r;
}

const scriptmod::NativeReader kObjectReader{IsOpenObject, ReadObject};

// Pushes the "ENCFILE*" metatable, creating it (with its native reader) when
// absent.
void PushMetatable(lua_State* L) {
  scriptmod::PushTypeMetatable(L, kMetatable, kEncFileMethods, ApiGc);
  scriptmod::RegisterNativeReader(L, -1, &kObjectReader);
}

}  // namespace

int OpenUnprotect(lua_State* L) {
  lua_newtable(L);
  for (const luaL_Reg* r = kModuleFunctions; r->name != nullptr; ++r) {
    lua_pushcfunction(L, r->func);
    lua_setfield(L, -2, r->name);
  }
  // The module's close, read, size and seek are the very method values.
  PushMetatable(L);
  for (const luaL_Reg* r = kEncFileMethods; r->name != nullptr; ++r) {
    lua_getfield(L, -1, r->name);
    lua_setfield(L, -3, r->name);
  }
  lua_pop(L, 1);
  return 1;
}

}  // namespace unprotect
