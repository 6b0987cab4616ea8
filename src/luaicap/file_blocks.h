// The block reader of reqmod's body: reads an open file object in whole blocks
// into a buffer of its own, so that the module can frame and send a block
// without making a Lua string of it. It serves every open file object whose
// type has a native reader (scriptmod/native_reader.h: Lua files, protected
// files); any other object is read by the module's Lua file source.
//
// Script interface (the reader is a userdata made by NewFileBlocks):
//   blocks:fill(n)   reads the next block of n bytes (fewer only at the end of
//                    the file) into the buffer; returns its length, 0 once the
//                    file has ended, or nil and the read's message. The end is
//                    a read that returns nothing: a short read before it is
//                    topped up. A failed read drops the block. A file that
//                    cannot be read at all raises the reader's error (a Lua
//                    file closed under the reader: "attempt to use a closed
//                    file"); a closed protected file fails with "File is
//                    closed".
//   blocks:string()  the current block as a Lua string.
//   blocks:release() gives the buffer up (dropping the current block) until
//                    the next fill; so does the end of the file. A buffer
//                    given up goes to the state's context (its icap_block(),
//                    scriptmod/script_context.h) for the next reader, when
//                    the state has one.
//   #blocks          the current block's length.
// The buffer counts against the state's memory limit (scriptmod/
// script_memory.h) while a reader holds it: a block that the limit has no
// room for fails the fill with "not enough memory". A buffer given up is
// kept as the spare only up to 16 MiB (larger ones are freed), so what a
// worker keeps between files stays small whatever ltn12.BLOCKSIZE is.
// The file stays referenced by the reader; closing it is the caller's job.
//
// Thread-safety: everything happens in the calling interpreter state.
#pragma once

#include <string_view>

struct lua_State;

namespace luaicap {

// blocks(f): pushes a new block reader over the file object `f` (argument 1)
// when it is open and its type has a native reader; else pushes nil.
int NewFileBlocks(lua_State* L);

// The current block of the block reader at `idx`; false when the value is not
// a block reader. The view is valid until the reader's next fill.
bool ToFileBlock(lua_State* L, int idx, std::string_view* block);

}  // namespace luaicap
