// The Input behind a script's argument `f_or_path`: the file-policy modules
// (digest.file, magic.file, archive.list, archive.open) read
//   - a path (a string) of a regular file, opened read-only here and closed
//     with the input (a directory, FIFO or device is refused: reading one
//     could wait beyond the script's stop);
//   - an open Lua file (io.open), from its current position; it can seek;
//   - an open protected file object of the unprotect module, its plaintext;
//   - an entry reader of archive.open, the entry's content;
// natively, without a Lua string per block.
//
// An input over an object reads it through the stack slot that it was bound
// to; a caller that keeps the input beyond the call (an entry reader) binds it
// again (Rebind) before each use. A Lua file closed under the input, or a
// closed protected file, makes reads fail with a message.
//
// Thread-safety: an input belongs to the state (and thread) that made it.
#pragma once

#include <memory>
#include <string>

#include "luapolicy/input.h"

struct lua_State;

namespace luapolicy {

class LuaInput : public Input {
 public:
  enum class Kind { kPath, kLuaFile, kProtected, kEntry };

  ~LuaInput() override;
  LuaInput(const LuaInput&) = delete;
  LuaInput& operator=(const LuaInput&) = delete;

  util::Result<size_t> Read(uint8_t* data, size_t size) override;
  bool CanSeek() const override { return kind_ == Kind::kPath || kind_ == Kind::kLuaFile; }
  int64_t Seek(int64_t offset, int whence) override;
  size_t MinRead() const override;

  Kind kind() const { return kind_; }
  // The object is now at `idx` of `L` (absolute index). Not needed for a path.
  void Rebind(lua_State* L, int idx) {
    L_ = L;
    idx_ = idx;
  }

 private:
  friend std::unique_ptr<LuaInput> OpenLuaInput(lua_State* L, int arg, std::string* error);
  LuaInput(Kind kind, lua_State* L, int idx, int fd) : kind_(kind), L_(L), idx_(idx), fd_(fd) {}

  const Kind kind_;
  lua_State* L_;
  int idx_;
  int fd_;  // kPath only
};

// The input over argument `arg` as described above. A path that cannot be
// opened gives null and *error as "PATH: reason"; any other kind of value
// raises an argument error ("file, path or archive entry expected").
// REQUIRES: the value at `arg` stays there while the input is used (or the
// input is bound again).
std::unique_ptr<LuaInput> OpenLuaInput(lua_State* L, int arg, std::string* error);

}  // namespace luapolicy
