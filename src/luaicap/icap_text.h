// The text of icap.lua, embedded at build time by cmake/embed_lua.cmake (the
// generated icap_lua.cpp defines the array).
#pragma once

#include <cstddef>

#include "luamods/embedded_lua.h"

namespace luaicap {

using luamods::EmbeddedLua;

// One entry: the module "icap".
extern const EmbeddedLua kIcapLua[];
extern const size_t kIcapLuaCount;

}  // namespace luaicap
