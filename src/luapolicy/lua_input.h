// The Input behind a script's argument `f_or_path`: the file-policy modules
// (digest.file, magic.file, magic.mime, archive.list, archive.open) read
//   - a path (a string) of a regular file, opened read-only here and closed
//     with the input (a directory, FIFO or device is refused: reading one
//     could wait beyond the script's stop);
//   - any open object whose type has a native reader (scriptmod/
//     native_reader.h): Lua files (io.open, from their current position; a
//     Lua file can also seek, through its FILE*), protected files of the
//     unprotect module, entry readers of archive.open;
// natively, without a Lua string per block.
//
// An input over an object reads it through the stack slot that it was bound
// to; a caller that keeps the input beyond the call (an entry reader) binds it
// again (Rebind) before each use. A read that fails is a message; a read that
// the object's own Lua read would raise for (a Lua file closed meanwhile) is
// also remembered as misuse(), for the caller to raise once no C library's
// frames are below it.
//
// Thread-safety: an input belongs to the state (and thread) that made it.
#pragma once

#include <memory>
#include <string>

#include "luapolicy/input.h"

struct lua_State;

namespace scriptmod {
struct NativeReader;
}

namespace luapolicy {

class LuaInput : public Input {
 public:
  ~LuaInput() override;
  LuaInput(const LuaInput&) = delete;
  LuaInput& operator=(const LuaInput&) = delete;

  util::Result<size_t> Read(uint8_t* data, size_t size) override;
  bool CanSeek() const override { return fd_ >= 0 || lua_file_; }
  int64_t Seek(int64_t offset, int whence) override;

  // The object is now at `idx` of `L` (an absolute index). Not needed for a
  // path.
  void Rebind(lua_State* L, int idx) {
    L_ = L;
    idx_ = idx;
  }
  // The message of a read that must be raised, or empty.
  const std::string& misuse() const { return misuse_; }

 private:
  friend std::unique_ptr<LuaInput> OpenLuaInput(lua_State* L, int arg, std::string* error);
  LuaInput(lua_State* L, int idx, int fd, const scriptmod::NativeReader* reader, bool lua_file)
      : L_(L), idx_(idx), fd_(fd), reader_(reader), lua_file_(lua_file) {}

  lua_State* L_;
  int idx_;
  int fd_;  // a path's, else -1
  const scriptmod::NativeReader* reader_;
  bool lua_file_;  // a Lua file that can seek
  std::string misuse_;
};

// The input over argument `arg` as described above. A path that cannot be
// opened gives null and *error as "PATH: reason"; a closed Lua file raises
// "attempt to use a closed file", any other value an argument error ("file,
// path or archive entry expected").
// REQUIRES: the value at `arg` stays there while the input is used (or the
// input is bound again).
std::unique_ptr<LuaInput> OpenLuaInput(lua_State* L, int arg, std::string* error);

// Raises the input's misuse() as a Lua error when there is one.
void RaiseMisuse(lua_State* L, const LuaInput& input);

}  // namespace luapolicy
