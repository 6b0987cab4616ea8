// The native reader (scriptmod/native_reader.h) of Lua's own files, the
// "FILE*" userdata of the io library (io.open, io.tmpfile, io.popen's pipes):
// fread on the FILE*, so a native read and the file's Lua reads share one
// stdio buffer and position.
//
// Outcomes: a closed file (or a value that is not a Lua file) is kMisuse with
// "attempt to use a closed file", as the io library raises; a read error is
// kFailed with the system's text.
//
// Thread-safety: everything works on the calling state.
#pragma once

struct lua_State;

namespace scriptmod {

// Registers the reader in the registry's "FILE*" metatable. Call it once the
// io library is open; without that metatable it does nothing.
void RegisterLuaFileReader(lua_State* L);

}  // namespace scriptmod
