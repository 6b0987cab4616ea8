/*
 * Gives Lua scripts message digests through OpenSSL's EVP, either in one call over a whole input
 * or piece by piece through an object. The one-call form reads the input block by block into a
 * scratch buffer and hashes until a read yields zero bytes. An object is a userdata Box that owns
 * an EVP context until the first final or hex call; that call stores the digest in the Box, frees
 * the context and returns its memory charge. The collector does the same freeing for objects never
 * finished.
 */
#include "luapolicy/digest_module.h"

#include <openssl/evp.h>

#include <lua.hpp>
#include <memory>
#include <string>

#include "luamods/alloc_guard.h"
#include "luamods/script_stop.h"
#include "luapolicy/charge.h"
#include "luapolicy/lua_input.h"
#include "luapolicy/scratch.h"
#include "scriptmod/module_support.h"

namespace luapolicy {
namespace {

constexpr char kMetatable[] = "digest.object";
// Blocks between two looks at the stop (64 MiB of input).
constexpr int kBlocksPerStopCheck = 256;

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// The digest named by argument `arg`; raises an argument error for a name
// that EVP does not know or for an extendable-output function.
const EVP_MD* CheckAlgorithm(lua_State* L, int arg) {
  const char* name = luaL_checkstring(L, arg);
  const EVP_MD* md = EVP_get_digestbyname(name);
  if (md == nullptr || (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0) {
    lua_pushfstring(L, "unknown digest algorithm '%s'", name);
    // Does not return, so md is non-null below. The message stays on the Lua stack while
    // luaL_argerror reads it.
    luaL_argerror(L, arg, lua_tostring(L, -1));
  }
  return md;
}

void PushHex(lua_State* L, const unsigned char* md, unsigned int len) {
  static const char kDigits[] = "0123456789abcdef";
  // Sized for the longest fixed-length digest, two digits a byte; no terminator is needed because
  // the length is passed on. A byte 0xa7 gives 'a' from its high half, then '7'.
  char hex[2 * EVP_MAX_MD_SIZE];
  for (unsigned int i = 0; i < len; ++i) {
    hex[2 * i] = kDigits[md[i] >> 4];
    hex[2 * i + 1] = kDigits[md[i] & 15];
  }
  lua_pushlstring(L, hex, 2 * len);
}

// digest.file(alg, f_or_path)
int File(lua_State* L) {
  const EVP_MD* md = CheckAlgorithm(L, 1);
  std::string error;
  std::unique_ptr<LuaInput> input = OpenLuaInput(L, 2, &error);
  if (input == nullptr) return scriptmod::PushFailure(L, error);
  uint8_t* buffer = ScratchBuffer(L);
  Ctx ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return scriptmod::PushFailure(L, "digest: cannot start " + std::string(lua_tostring(L, 1)));
  }
  lua_Number total = 0;
  // Counts reads, not bytes, and starts at 1, so the first look at the stop comes after the 256th
  // block.
  for (int blocks = 1;; ++blocks) {
    util::Result<size_t> got = input->Read(buffer, kScratchSize);
    if (!got.ok()) {
      // Misuse of the input, such as a closed Lua file, leaves here as a Lua error; other read
      // failures go on to the nil and message return.
      RaiseMisuse(L, *input);
      return scriptmod::PushFailure(L, got.status().message());
    }
    if (got.value() == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, got.value());
    total += static_cast<lua_Number>(got.value());
    if (blocks % kBlocksPerStopCheck == 0) luamods::CheckStop(L);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  PushHex(L, out, len);
  lua_pushnumber(L, total);
  return 2;
}

// A digest object: the context while it runs, then its result.
struct Box {
  EVP_MD_CTX* ctx;
  unsigned int len;  // > 0 once finished
  unsigned char md[EVP_MAX_MD_SIZE];
  bool charged;  // kContextCharge is charged while ctx lives
};

// What OpenSSL allocates for a context (the EVP record and the method's
// state): a few hundred bytes.
constexpr size_t kContextCharge = 512;

// May run twice on one Box, first from Finish and later from Collect: EVP_MD_CTX_free accepts
// null, and the cleared flag keeps the charge from being given back again.
void FreeContext(lua_State* L, Box* box) {
  EVP_MD_CTX_free(box->ctx);
  box->ctx = nullptr;
  if (box->charged) Discharge(L, kContextCharge);
  box->charged = false;
}

Box* CheckBox(lua_State* L) {
  Box* box = scriptmod::TestBox<Box>(L, 1, kMetatable);
  if (box == nullptr) luaL_typerror(L, 1, kMetatable);
  return box;
}

int New(lua_State* L) {
  const EVP_MD* md = CheckAlgorithm(L, 1);
  Box* box = scriptmod::NewBox<Box>(L);
  luaL_getmetatable(L, kMetatable);
  lua_setmetatable(L, -2);
  // The metatable is already set, so if this or a later step raises, Collect still releases what
  // the Box holds by then. The flag is false for a state without a context, and nothing is
  // discharged for it later.
  box->charged = ChargeOrRaise(L, kContextCharge);
  box->ctx = EVP_MD_CTX_new();
  if (box->ctx == nullptr) luamods::RaiseOutOfMemory(L);
  if (EVP_DigestInit_ex(box->ctx, md, nullptr) != 1) {
    return scriptmod::PushFailure(L, "digest: cannot start " + std::string(lua_tostring(L, 1)));
  }
  return 1;
}

int Update(lua_State* L) {
  Box* box = CheckBox(L);
  size_t len = 0;
  const char* s = luaL_checklstring(L, 2, &len);
  // Must come before the update, since a finished Box has a null ctx.
  if (box->len > 0) return scriptmod::PushFailure(L, "digest finished");
  EVP_DigestUpdate(box->ctx, s, len);
  // Drops the string so that the object itself is returned and calls can be chained.
  lua_settop(L, 1);
  return 1;
}

void Finish(lua_State* L, Box* box) {
  if (box->len > 0) return;
  // Sets len, which marks the Box as finished and makes later calls reuse md; sha1, for example,
  // leaves 20.
  EVP_DigestFinal_ex(box->ctx, box->md, &box->len);
  FreeContext(L, box);
}

int Final(lua_State* L) {
  Box* box = CheckBox(L);
  Finish(L, box);
  lua_pushlstring(L, reinterpret_cast<const char*>(box->md), box->len);
  return 1;
}

int Hex(lua_State* L) {
  Box* box = CheckBox(L);
  Finish(L, box);
  PushHex(L, box->md, box->len);
  return 1;
}

int Collect(lua_State* L) {
  FreeContext(L, static_cast<Box*>(lua_touserdata(L, 1)));
  return 0;
}

const luaL_Reg kMethods[] = {{"update", luamods::GuardAlloc<Update>},
                             {"final", luamods::GuardAlloc<Final>},
                             {"hex", luamods::GuardAlloc<Hex>},
                             {nullptr, nullptr}};

}  // namespace

int OpenDigest(lua_State* L) {
  scriptmod::PushTypeMetatable(L, kMetatable, kMethods, Collect);
  // New finds the metatable by name in the registry, so the copy on the stack is not needed.
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushcfunction(L, luamods::GuardAlloc<File>);
  lua_setfield(L, -2, "file");
  lua_pushcfunction(L, luamods::GuardAlloc<New>);
  lua_setfield(L, -2, "new");
  return 1;
}

}  // namespace luapolicy
