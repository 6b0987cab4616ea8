// The `digest` script module: message digests over OpenSSL's EVP interface.
//
//   digest.file(alg, f_or_path)  the lower-case hex digest of a whole input
//                                (see lua_input.h: a path, a Lua file from
//                                its current position, a protected file's
//                                plaintext, an archive entry) and the number
//                                of bytes read; or nil and the read's message.
//   digest.new(alg)              a digest object: d:update(s) adds s and
//                                returns d; d:final() gives the raw digest
//                                bytes and d:hex() the lower-case hex; after
//                                either, the object is finished: final and
//                                hex give the same value again, update
//                                returns nil and "digest finished".
//
// `alg` is any digest that EVP names (md5, sha1, sha256, sha512, sha3-256,
// blake2b512, ...); any other name raises an argument error ("unknown digest
// algorithm 'x'"), as do extendable-output functions (shake128, shake256),
// which have no fixed length. digest.file looks at the script's stop between
// blocks.
//
// Thread-safety: everything happens in the calling interpreter; EVP's digest
// methods are shared read-only.
#pragma once

struct lua_State;

namespace luapolicy {

// The module's loader for package.preload["digest"]: pushes the module table.
int OpenDigest(lua_State* L);

}  // namespace luapolicy
