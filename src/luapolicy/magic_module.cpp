/*
 * Gives scripts the type, encoding and description of content by running libmagic over at most
 * kMagicBytes of it. Paths and objects pass through DescribeInput, which fills the buffer behind
 * the Handle; strings go to Describe directly. Describe fetches the state's single Handle and runs
 * one or two passes, each pushing its results on the Lua stack. OpenMagic must have run first, as
 * HandleOf looks up the metatable it makes.
 */
#include "luapolicy/magic_module.h"

#include <magic.h>

#include <cstring>
#include <lua.hpp>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "luamods/alloc_guard.h"
#include "luapolicy/charge.h"
#include "luapolicy/lua_input.h"
#include "scriptmod/module_support.h"

namespace luapolicy {
namespace {

constexpr char kMetatable[] = "magic.handle";
// The registry key is this variable's address, which nothing else in the process shares; the value
// is not used.
const char kHandleKey = 0;
// libmagic's own heap, charged while the handle lives (measured: 176 KB
// after loading Debian's 5.44 database).
constexpr size_t kHeapCharge = 256 * 1024;
constexpr int kBaseFlags = MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_COMPRESS_FORK;

struct Handle {
  magic_t m;
  bool charged;  // kHeapCharge is charged while m lives
  // kMagicBytes of read buffer follow.
  uint8_t* buffer() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// Runs when the userdata is collected, also for a handle that was only partly set up. The fields
// are reset, so a second run would neither close nor discharge again. The amount must stay the one
// that HandleOf charged.
int Collect(lua_State* L) {
  auto* h = static_cast<Handle*>(lua_touserdata(L, 1));
  if (h->m != nullptr) magic_close(h->m);
  h->m = nullptr;
  if (h->charged) Discharge(L, kHeapCharge);
  h->charged = false;
  return 0;
}

// The state's handle, loaded on first use; null with *error when libmagic
// or its database cannot be loaded (then again at the next call).
Handle* HandleOf(lua_State* L, std::string* error) {
  lua_pushlightuserdata(L, const_cast<char*>(&kHandleKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* h = static_cast<Handle*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (h != nullptr) return h;
  // The key goes below the new userdata, ready for the lua_rawset at the end. Until then the
  // registry holds nothing, so a failed load leaves no broken handle behind.
  lua_pushlightuserdata(L, const_cast<char*>(&kHandleKey));
  // The parentheses zero m and charged, which Collect tests; the buffer bytes after them stay
  // unset.
  h = new (lua_newuserdata(L, sizeof(Handle) + kMagicBytes)) Handle();
  luaL_getmetatable(L, kMetatable);
  // Set before charging and opening, so that Collect undoes whatever was done if a later step
  // fails.
  lua_setmetatable(L, -2);
  h->charged = ChargeOrRaise(L, kHeapCharge);
  h->m = magic_open(kBaseFlags);
  if (h->m == nullptr) {
    // Drops the key and the userdata.
    lua_pop(L, 2);
    throw std::bad_alloc();
  }
  const size_t bytes = kMagicBytes;
  magic_setparam(h->m, MAGIC_PARAM_BYTES_MAX, &bytes);
  if (magic_load(h->m, nullptr) != 0) {
    *error = std::string("magic: cannot load the database: ") +
             (magic_error(h->m) != nullptr ? magic_error(h->m) : "unknown error");
    lua_pop(L, 2);  // the handle is collected
    return nullptr;
  }
  lua_rawset(L, LUA_REGISTRYINDEX);
  return h;
}

// One pass of libmagic with `flags` over the bytes; pushes the result
// (split into type and encoding for MAGIC_MIME). False with *error.
bool Pass(lua_State* L, Handle* h, int flags, const void* data, size_t size, std::string* error) {
  // magic_setflags replaces the whole set, so the base flags are added again for each pass.
  magic_setflags(h->m, kBaseFlags | flags);
  // The result belongs to libmagic and lasts only until the next call on the handle, so it is
  // copied to the Lua stack before another pass.
  const char* r = magic_buffer(h->m, data, size);
  if (r == nullptr) {
    const char* e = magic_error(h->m);
    *error = std::string("magic: ") + (e != nullptr ? e : "no result");
    return false;
  }
  if (flags == MAGIC_MIME) {
    std::string_view text(r);
    // "text/plain; charset=us-ascii" becomes "text/plain" and "us-ascii". Without a semicolon the
    // whole text is the type and the encoding is empty.
    const size_t semi = text.find(';');
    std::string_view type = text.substr(0, semi);
    std::string_view encoding;
    if (semi != std::string_view::npos) {
      encoding = text.substr(semi + 1);
      while (!encoding.empty() && encoding.front() == ' ') encoding.remove_prefix(1);
      if (encoding.substr(0, 8) == "charset=") encoding.remove_prefix(8);
    }
    lua_pushlstring(L, type.data(), type.size());
    lua_pushlstring(L, encoding.data(), encoding.size());
  } else {
    lua_pushstring(L, r);
  }
  return true;
}

int Describe(lua_State* L, const void* data, size_t size, bool with_description) {
  std::string error;
  Handle* h = HandleOf(L, &error);
  if (h == nullptr) return scriptmod::PushFailure(L, error);
  if (!Pass(L, h, MAGIC_MIME, data, size, &error)) return scriptmod::PushFailure(L, error);
  // The MIME pass has pushed two values; the description pass below adds the third.
  if (!with_description) return 2;
  if (!Pass(L, h, MAGIC_NONE, data, size, &error)) return scriptmod::PushFailure(L, error);
  return 3;
}

// Reads the first kMagicBytes of the input at argument 1 into the handle's
// buffer; describes them.
int DescribeInput(lua_State* L, bool with_description) {
  std::string error;
  std::unique_ptr<LuaInput> input = OpenLuaInput(L, 1, &error);
  // An input that cannot be opened is reported before the database is loaded for it.
  if (input == nullptr) return scriptmod::PushFailure(L, error);
  Handle* h = HandleOf(L, &error);
  if (h == nullptr) return scriptmod::PushFailure(L, error);
  uint8_t* buffer = h->buffer();
  size_t have = 0;
  // A read may give less than was asked for, so reading goes on until the buffer is full or a read
  // returns 0.
  while (have < kMagicBytes) {
    util::Result<size_t> got = input->Read(buffer + have, kMagicBytes - have);
    if (!got.ok()) {
      // Raises for a misused object; an ordinary read failure falls through to nil and a message.
      RaiseMisuse(L, *input);
      return scriptmod::PushFailure(L, got.status().message());
    }
    if (got.value() == 0) break;
    have += got.value();
  }
  return Describe(L, buffer, have, with_description);
}

int File(lua_State* L) { return DescribeInput(L, true); }
int Mime(lua_State* L) { return DescribeInput(L, false); }

int Buffer(lua_State* L) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  // A longer string is cut to the same bound as an input.
  return Describe(L, s, len < kMagicBytes ? len : kMagicBytes, true);
}

}  // namespace

int OpenMagic(lua_State* L) {
  const luaL_Reg none[] = {{nullptr, nullptr}};
  scriptmod::PushTypeMetatable(L, kMetatable, none, Collect);
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushcfunction(L, luamods::GuardAlloc<File>);
  lua_setfield(L, -2, "file");
  lua_pushcfunction(L, luamods::GuardAlloc<Buffer>);
  lua_setfield(L, -2, "buffer");
  lua_pushcfunction(L, luamods::GuardAlloc<Mime>);
  lua_setfield(L, -2, "mime");
  return 1;
}

}  // namespace luapolicy
