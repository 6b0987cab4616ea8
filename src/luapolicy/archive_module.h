// The `archive` script module: listing archives and reading one entry, over
// libarchive, bounded (archive_list.h says how).
//
//   archive.list(f_or_path [, limits])  a list of entries at every depth, in
//       the order the archives hold them, each nested archive's entries after
//       its own entry... (see docs/scripting.md): each a table with name,
//       size, csize (nil when not known), type, encrypted, unsafe, depth,
//       parent (the index in the list of the entry whose archive holds it;
//       nil at depth 0), target (links), mtime; or nil and a message: the
//       failure's text, or "archive limit: <what> (<limit>)" when a limit
//       was passed. Never a part of the list.
//   archive.open(f_or_path, name [, limits])  an entry reader over the entry
//       `name` at depth 0, or nil and a message: r:read(n) (n bytes, or
//       "*a"; nil at the end, or nil and a message), r:size() (nil when
//       unknown), r:close(). digest.file, magic.file, archive.list and
//       archive.open read an entry reader natively; icap reads it with read.
//   archive.limits  the default limits (a fresh table each time the module
//       is loaded).
//
// `limits` is a table with any of entries, bytes, ratio, depth, read and
// seconds (numbers); another key or a value that is not a positive number
// raises an argument error.
//
// Thread-safety: everything happens in the calling interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/status.h"

struct lua_State;

namespace luapolicy {

// The module's loader for package.preload["archive"]: pushes the module table.
int OpenArchive(lua_State* L);

// Whether the value at `idx` is an open entry reader.
bool IsEntryReader(lua_State* L, int idx);

// Reads up to `size` bytes of the entry reader at `idx` without a Lua string:
// the count, 0 at the end, or the message. Raises nothing.
// REQUIRES: two free stack slots.
util::Result<size_t> ReadEntryReader(lua_State* L, int idx, uint8_t* data, size_t size);

}  // namespace luapolicy
