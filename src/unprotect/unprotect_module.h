// The `unprotect` script module: scripts open protected files with their
// passphrase and read the plaintext (`open`, `read`, `size`, `seek`,
// `close`), or decrypt a whole protected file into a plain file
// (`decrypt_file`). Objects are full userdata with the type metatable
// "ENCFILE*"; an object dropped without `close` is closed by its finaliser.
//
// Failures return nil and a message; only wrong arguments raise errors.
//
// Thread-safety: everything happens in the calling interpreter; an object
// lives in the interpreter (and on the thread) that opened it.
#pragma once

struct lua_State;

namespace unprotect {

// The module's loader for package.preload["unprotect"]: pushes the module
// table (and creates the "ENCFILE*" metatable when absent). Returns 1.
int OpenUnprotect(lua_State* L);

}  // namespace unprotect
