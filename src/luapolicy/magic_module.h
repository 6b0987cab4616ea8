// The `magic` script module: the type of a file's content by libmagic and
// Debian's compiled database.
//
//   magic.file(f_or_path)  the MIME type ("application/pdf"), the MIME
//                          encoding ("binary", "us-ascii", "utf-8", ...) and
//                          the description ("PDF document, version 1.4") of
//                          an input (lua_input.h); or nil and a message.
//   magic.buffer(s)        the same for the bytes of a string.
//   magic.mime(f_or_path)  the MIME type and encoding alone (one pass of
//                          libmagic instead of two).
//
// Bounds: libmagic looks at the first 1 MiB of the input only (kMagicBytes:
// what is read and what it is told); the tests that decompress data, and so
// could run external programs or look past that, are off
// (MAGIC_NO_CHECK_COMPRESS, MAGIC_NO_COMPRESS_FORK); so are following
// symbolic links and opening devices (the input is read by us, never named
// to libmagic). Within those bytes its own limits on indirections, names
// and regular expressions bound the time; a call is not interruptible.
//
// Each state has one libmagic handle, loaded on first use and closed with
// the state, in a userdata that also holds the 1 MiB read buffer; libmagic's
// own heap (about 180 KB with Debian's database; the database itself is a
// shared read-only mapping of the file) is charged to the state's memory
// limit (charge.h) while the handle lives.
//
// Thread-safety: everything happens in the calling interpreter; the handle
// belongs to its state.
#pragma once

#include <cstddef>

struct lua_State;

namespace luapolicy {

inline constexpr size_t kMagicBytes = 1024 * 1024;

// The module's loader for package.preload["magic"]: pushes the module table.
int OpenMagic(lua_State* L);

}  // namespace luapolicy
