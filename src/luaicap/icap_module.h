// The `icap` script module: the ICAP/1.0 client that validation scripts load
// with require("icap"). The module itself is Lua text of ours (icap.lua),
// compiled into the executable at build time; this is its package.preload
// entry, which runs that text with a few native helpers.
//
// Thread-safety: everything happens in the calling interpreter state.
#pragma once

#include <string_view>

struct lua_State;

namespace luaicap {

// The loader for package.preload["icap"]: runs icap.lua and pushes the module
// table. Returns 1. A text that fails to load or run raises the error
// "Error loading icap.lua: <reason>".
int OpenIcap(lua_State* L);

// What OpenIcap does, for the given text and chunk name (so that tests can
// show the failure of a broken text).
int LoadIcapModule(lua_State* L, std::string_view text, const char* chunkname);

}  // namespace luaicap
