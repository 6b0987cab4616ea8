// table.concat with one allocation for the result.
//
// Lua 5.1's own table.concat joins through a luaL_Buffer, which keeps pieces
// on the stack and merges them over and over as they grow: joining the
// thousands of chunks that an ICAP answer leaves in reqmod's `target` (one
// string per chunk the server sent) makes a fresh, larger string at every
// merge, and for 60 MiB of 4 KiB chunks costs ten times the transfer itself.
// This form measures the result first, then copies every piece once into a
// block of exactly that size. Its arguments, result and errors are Lua's
// ("invalid value (nil) at index N in table for 'concat'"; numbers joined in
// Lua's number format; raw access to the table).
//
// One difference: a script's finalizer can run while the pieces are copied
// (making a number a string allocates) and replace a piece. A piece that has
// grown past what was measured fails the call with "table for 'concat'
// changed while it was joined (index N)"; one that has shrunk gives a shorter
// result. Lua's own form joins whatever it finds then.
//
// Thread-safety: runs in the calling interpreter state.
#pragma once

struct lua_State;

namespace luaworker {

// Replaces table.concat. REQUIRES: the table library is open in `L`.
void ReplaceTableConcat(lua_State* L);

}  // namespace luaworker
