#include "scriptmod/lua_file_reader.h"

#include <cerrno>
#include <cstdio>
#include <lua.hpp>

#include "scriptmod/module_support.h"
#include "scriptmod/native_reader.h"
#include "util/system_error.h"

namespace scriptmod {
namespace {

constexpr char kClosed[] = "attempt to use a closed file";

FILE* OpenFile(lua_State* L, int idx) {
  FILE** f = TestBox<FILE*>(L, idx, LUA_FILEHANDLE);
  return f != nullptr ? *f : nullptr;
}

bool IsOpen(lua_State* L, int idx) { return OpenFile(L, idx) != nullptr; }

NativeRead Read(lua_State* L, int idx, char* out, size_t size) {
  NativeRead r;
  FILE* f = OpenFile(L, idx);
  if (f == nullptr) {
    r.outcome = NativeRead::Outcome::kMisuse;
    r.message = kClosed;
    return r;
  }
  r.count = std::fread(out, 1, size, f);
  if (r.count < size && std::ferror(f)) {
    r.outcome = NativeRead::Outcome::kFailed;
    r.message = util::ErrnoText(errno);
  }
  return r;
}

const NativeReader kLuaFileReader{IsOpen, Read};

}  // namespace

void RegisterLuaFileReader(lua_State* L) {
  luaL_getmetatable(L, LUA_FILEHANDLE);
  if (lua_istable(L, -1)) RegisterNativeReader(L, -1, &kLuaFileReader);
  lua_pop(L, 1);
}

}  // namespace scriptmod
