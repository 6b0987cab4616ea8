// Benchmark driver: one Lua 5.1 state (our C++ build of the interpreter, as
// in the Validator) with our json module and Debian's lua-cjson side by side,
// running the benchmark script given as the first argument.
//
//   json_bench BENCH.lua CJSON.so [script arguments...]
//
// cjson.so is loaded with dlopen and resolves the Lua API from this
// executable, so both modules call the same interpreter. The script gets
// `cpu_clock()` (CPU seconds of this thread) and `arg` (its arguments).
#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <lua.hpp>

#include "luamods/json_module.h"

namespace {

int CpuClock(lua_State* L) {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  lua_pushnumber(L, static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9);
  return 1;
}

int Traceback(lua_State* L) {
  lua_getglobal(L, "debug");
  lua_getfield(L, -1, "traceback");
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BENCH.lua CJSON.so [args...]\n", argv[0]);
    return 2;
  }
  void* cjson = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (cjson == nullptr) {
    std::fprintf(stderr, "dlopen %s: %s\n", argv[2], dlerror());
    return 1;
  }
  auto open_cjson = reinterpret_cast<lua_CFunction>(dlsym(cjson, "luaopen_cjson"));
  if (open_cjson == nullptr) {
    std::fprintf(stderr, "no luaopen_cjson in %s\n", argv[2]);
    return 1;
  }

  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  lua_pushcfunction(L, luamods::OpenJson);
  lua_setfield(L, -2, "json");
  lua_pushcfunction(L, open_cjson);
  lua_setfield(L, -2, "cjson");
  lua_pop(L, 2);
  lua_register(L, "cpu_clock", CpuClock);
  lua_createtable(L, argc, 0);
  for (int i = 3; i < argc; ++i) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i - 2);
  }
  lua_setglobal(L, "arg");

  lua_pushcfunction(L, Traceback);
  int status = luaL_loadfile(L, argv[1]);
  if (status == 0) status = lua_pcall(L, 0, 0, -2);
  if (status != 0) std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
  lua_close(L);
  return status == 0 ? 0 : 1;
}
