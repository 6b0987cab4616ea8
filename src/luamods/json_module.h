// The `json` script module: `json.encode(value)` gives the JSON text of a Lua
// value and `json.decode(text)` the Lua value of a JSON text (the mapping is
// in json_encode.h and json_decode.h). Both return nil and a message on
// failure; they raise errors only for wrong arguments: each takes exactly one
// argument, and decode's must be a string (or a number, as Lua converts it).
//
// Thread-safety: everything happens in the calling interpreter.
#pragma once

struct lua_State;

namespace luamods {

// The module's loader for package.preload["json"]: pushes a new module table.
// Returns 1.
int OpenJson(lua_State* L);

}  // namespace luamods
