// The modules that scripts can `require` without searching the disk: their
// loaders go into package.preload of every worker's Lua state.
//
// Thread-safety: the table is constant; RegisterPreloads uses only `L`.
#pragma once

#include <span>

struct lua_State;
typedef int (*lua_CFunction)(lua_State* L);

namespace luaworker {

struct PreloadEntry {
  const char* name;  // the `require` name
  lua_CFunction loader;
};

// The loaders in registration order. A module that is not built into the
// Validator has no entry, so requiring it fails like any missing module.
std::span<const PreloadEntry> PreloadTable();

// Stores every loader of PreloadTable in package.preload under its name, and
// empties package.path and package.cpath, so that `require` finds only these
// modules: no Lua file from the disk and, above all, no C module built for
// another Lua library. A require that finds nothing fails with Lua's own
// message followed by "\n\tpreloaded: json, lfs, ..." (the names of
// PreloadTable in order), from a last entry of package.loaders.
// REQUIRES: the package library is open in `L`; run in protected mode.
void RegisterPreloads(lua_State* L);

}  // namespace luaworker
