// The text of icap.lua, embedded at build time by cmake/embed_lua.cmake (the
// generated kIcapLua.cpp in the build tree defines the array).
#pragma once

#include "luamods/embedded_lua.h"

namespace luaicap {

using luamods::EmbeddedLua;

// One entry: the module "icap".
extern const EmbeddedLua kIcapLua[];

}  // namespace luaicap
