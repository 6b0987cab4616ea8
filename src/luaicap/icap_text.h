// The texts of icap.lua and its parts, embedded at build time by cmake/embed_lua.cmake (the
// generated kIcapLua.cpp in the build tree defines the array).
#pragma once

#include "luamods/embedded_lua.h"

namespace luaicap {

using luamods::EmbeddedLua;

// The module "icap" first, then its other parts ("icap.verdict", ...), which
// icap.lua runs.
extern const EmbeddedLua kIcapLua[];
extern const size_t kIcapLuaCount;

}  // namespace luaicap
