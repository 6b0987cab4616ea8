// Reading a script's file object natively: a "read into this buffer" hook
// stored with a userdata's type, so that a module that consumes files (icap's
// block reader, digests, scanners, archives) reads the objects that scripts
// open without knowing which module made them, and without making a Lua
// string of every block.
//
// A provider (the module that owns a userdata type) registers one
// NativeReader in that type's metatable: Lua files ("FILE*", registered by
// RegisterLuaFileReader in scriptmod/lua_file_reader.h, called by whoever
// opens the io library) and protected files ("ENCFILE*", registered by the
// unprotect module when it makes its metatable). A consumer finds the reader
// of the value at a stack index with FindNativeReader and calls ReadNative
// with a buffer of its own; a value whose type has no reader (a table with a
// `read` method, say) is the consumer's to read through Lua.
//
// The read contract, the same for every provider:
//   - ReadNative reads at most `size` (> 0) bytes into `out`. A count of 0 is
//     the end of the file; a count below `size` is a short read and more may
//     follow (a consumer that wants whole blocks reads again).
//   - Any `size` from 1 on is served. A provider with a smallest read of its
//     own (a protected file decrypts 128 bytes at least) keeps what a read
//     gave beyond `size` with the object and hands it out first next time, to
//     native and Lua reads alike.
//   - kFailed: the read failed; `message` is what the object's own Lua read
//     would return beside nil (for example "File is closed" for a closed
//     protected file). Return it to the script the same way.
//   - kMisuse: the object cannot be read at all in a way that Lua's own read
//     raises an error for (a closed Lua file: "attempt to use a closed
//     file"). Raise `message` as a Lua error once your own frames can go.
//   - A read never raises a Lua error, never calls into Lua code, never
//     allocates Lua memory and never moves the stack; it may block on the
//     file (a pipe or FIFO) as the object's own read would.
//   - The provider checks the value itself: a reader that finds a value of
//     another type (a script can move metatables with the debug library)
//     reports kMisuse or kFailed, never reads it.
//
// Ownership: readers are static objects of their providers; the metatable
// holds only their address. The object stays owned by the script; keep it
// referenced (on the stack, in a table or an environment) while you read it.
//
// Thread-safety: everything works on the calling state and its thread.
#pragma once

#include <cstddef>
#include <string>

struct lua_State;

namespace scriptmod {

struct NativeRead {
  enum class Outcome { kOk, kFailed, kMisuse };
  Outcome outcome = Outcome::kOk;
  size_t count = 0;     // kOk: bytes read into the buffer, 0 at the end
  std::string message;  // kFailed, kMisuse: what to tell the script
};

// What a provider registers: static for the life of the process.
struct NativeReader {
  // Whether the object at `idx` (of the provider's type) is open: a closed
  // object is read through Lua, which reports it as the type does.
  bool (*is_open)(lua_State* L, int idx);
  // The read described above. REQUIRES: size > 0.
  NativeRead (*read)(lua_State* L, int idx, char* out, size_t size);
};

// Stores `reader` in the metatable at `metatable` (a type metatable of the
// registry). REQUIRES: `reader` lives as long as the process.
void RegisterNativeReader(lua_State* L, int metatable, const NativeReader* reader);

// The reader of the value at `idx` when it is a full userdata whose type has
// one; null for any other value.
const NativeReader* FindNativeReader(lua_State* L, int idx);

// As FindNativeReader, and only when the object is open (is_open).
const NativeReader* FindOpenNativeReader(lua_State* L, int idx);

// One read of the object at `idx` through `reader` (found for that value).
// REQUIRES: size > 0.
NativeRead ReadNative(lua_State* L, int idx, const NativeReader* reader, char* out, size_t size);

}  // namespace scriptmod
