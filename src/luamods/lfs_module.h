// The `lfs` script module: LuaFileSystem (Debian's lua-filesystem, linked
// statically) with `attributes`, `chdir`, `currentdir`, `dir`, `link`,
// `mkdir`, `rmdir`, `symlinkattributes` and `touch` as upstream has them, and
// `lock`, `unlock`, `lock_dir` and `setmode` replaced by functions that raise
// the error "unimplemented function".
//
// Like upstream's loader, this one also sets the global `lfs` to the module
// table.
//
// Thread-safety: everything happens in the calling interpreter; note that
// `chdir` changes the working directory of the whole process.
#pragma once

struct lua_State;

namespace luamods {

// The module's loader for package.preload["lfs"]: pushes the module table.
// Returns 1.
int OpenLfs(lua_State* L);

}  // namespace luamods
