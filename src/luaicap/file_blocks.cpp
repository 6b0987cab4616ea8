#include "luaicap/file_blocks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <memory>
#include <new>
#include <string>

#include "scriptmod/module_support.h"
#include "unprotect/unprotect_module.h"
#include "util/system_error.h"

namespace luaicap {
namespace {

constexpr char kMetatable[] = "icap.blocks";
// The largest block: as much as one Lua string of the module's reads.
constexpr size_t kMaxBlock = size_t{1} << 30;
// A protected file's reads take at least this many bytes.
constexpr size_t kMinProtectedRead = 128;
// The first size of a reader's buffer: below the allocator's mmap threshold.
constexpr size_t kFirstCapacity = 64 * 1024;

// The buffer that the thread's last reader gave back, kept for the thread's
// next reader: a buffer above the allocator's mmap threshold would otherwise
// be mapped, faulted in page by page and unmapped again for every file. It is
// at most one block (ltn12.BLOCKSIZE, 1 MiB as loaded) per thread, and goes
// when the thread has nothing more to scan (DropSpareBlockBuffer).
struct Spare {
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
};
thread_local Spare spare;

// How a read or a fill ended. Nothing in the reader raises a Lua error: the
// C functions below raise after the reader's frames are gone.
enum class Outcome { kOk, kFailed, kClosedLuaFile, kNoMemory };

class Reader {
 public:
  explicit Reader(bool protected_file) : protected_(protected_file) {}

  // Reads the next block of `want` bytes from the file object at `file`
  // into the buffer (see the header); *length is its length, 0 at the end.
  Outcome Fill(lua_State* L, int file, size_t want, size_t* length) {
    length_ = 0;
    *length = 0;
    if (ended_ || want == 0) {
      // Nothing more to send: the buffer goes now, not with the request.
      ended_ = true;
      Release();
      return Outcome::kOk;
    }
    // Most files are small: the buffer starts small and grows while a block
    // fills it, so a small file never costs a block-sized allocation (which
    // the allocator maps, faults in and unmaps afresh for every file).
    if (buffer_ == nullptr && !Resize(std::min(want, kFirstCapacity), 0)) {
      return Outcome::kNoMemory;
    }
    size_t have = 0;
    while (have < want) {
      if (have == capacity_ && !Resize(std::min(want, capacity_ * 4), have)) {
        return Outcome::kNoMemory;
      }
      size_t got = 0;
      Outcome o = Read(L, file, buffer_.get() + have, std::min(want, capacity_) - have, &got);
      if (o != Outcome::kOk) return o;
      if (got == 0) {
        ended_ = true;
        break;
      }
      have += got;
    }
    length_ = have;
    *length = have;
    return Outcome::kOk;
  }

  // Drops the current block and hands the buffer back to the thread's
  // spare (the larger of the two stays); the next fill takes it again.
  void Release() {
    if (buffer_ != nullptr && capacity_ >= spare.capacity) {
      spare.buffer = std::move(buffer_);
      spare.capacity = capacity_;
    }
    buffer_.reset();
    capacity_ = 0;
    length_ = 0;
  }

  ~Reader() { Release(); }

  // Gives the buffer `capacity` bytes or more, keeping its first `keep`: the
  // thread's spare when it is large enough, else a new buffer.
  bool Resize(size_t capacity, size_t keep) {
    std::unique_ptr<char[]> grown;
    if (spare.buffer != nullptr && spare.capacity >= capacity) {
      grown = std::move(spare.buffer);
      capacity = spare.capacity;
      spare.capacity = 0;
    } else {
      grown.reset(new (std::nothrow) char[capacity]);
      if (grown == nullptr) return false;
    }
    if (keep > 0) std::memcpy(grown.get(), buffer_.get(), keep);
    buffer_ = std::move(grown);
    capacity_ = capacity;
    return true;
  }

  std::string_view block() const { return std::string_view(buffer_.get(), length_); }
  const std::string& error() const { return error_; }

 private:
  // One read of at most `n` (> 0) bytes into `out`: the surplus of an
  // earlier read first. *got is 0 at the end of the file.
  Outcome Read(lua_State* L, int file, char* out, size_t n, size_t* got) {
    *got = 0;
    if (surplus_at_ < surplus_.size()) {
      *got = std::min(n, surplus_.size() - surplus_at_);
      std::memcpy(out, surplus_.data() + surplus_at_, *got);
      surplus_at_ += *got;
      return Outcome::kOk;
    }
    return protected_ ? ReadProtected(L, file, out, n, got) : ReadLuaFile(L, file, out, n, got);
  }

  Outcome ReadLuaFile(lua_State* L, int file, char* out, size_t n, size_t* got) {
    FILE** f = scriptmod::TestBox<FILE*>(L, file, LUA_FILEHANDLE);
    if (f == nullptr || *f == nullptr) return Outcome::kClosedLuaFile;
    *got = std::fread(out, 1, n, *f);
    if (*got < n && std::ferror(*f)) {
      error_ = util::ErrnoText(errno);
      return Outcome::kFailed;
    }
    return Outcome::kOk;
  }

  Outcome ReadProtected(lua_State* L, int file, char* out, size_t n, size_t* got) {
    if (n < kMinProtectedRead) {
      // A short read through the surplus.
      surplus_.resize(kMinProtectedRead);
      surplus_at_ = 0;
      util::Result<size_t> r = unprotect::ReadObject(
          L, file, reinterpret_cast<uint8_t*>(surplus_.data()), surplus_.size());
      surplus_.resize(r.ok() ? r.value() : 0);
      if (!r.ok()) return Failed(r.status().message());
      if (surplus_.empty()) return Outcome::kOk;  // the end
      return Read(L, file, out, n, got);
    }
    util::Result<size_t> r = unprotect::ReadObject(L, file, reinterpret_cast<uint8_t*>(out), n);
    if (!r.ok()) return Failed(r.status().message());
    *got = r.value();
    return Outcome::kOk;
  }

  Outcome Failed(const std::string& message) {
    error_ = message;
    return Outcome::kFailed;
  }

  const bool protected_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t length_ = 0;    // the current block: buffer_[0, length_)
  std::string surplus_;  // surplus_[surplus_at_, size()) is still to hand out
  size_t surplus_at_ = 0;
  bool ended_ = false;
  std::string error_;
};

struct Box {
  Reader* reader;
};

Reader* CheckReader(lua_State* L) {
  Box* box = scriptmod::TestBox<Box>(L, 1, kMetatable);
  if (box == nullptr || box->reader == nullptr) luaL_typerror(L, 1, kMetatable);
  return box->reader;
}

int Fill(lua_State* L) {
  Reader* reader = CheckReader(L);
  const lua_Number want = luaL_checknumber(L, 2);
  const size_t n =
      want >= 1
          ? (want < static_cast<lua_Number>(kMaxBlock) ? static_cast<size_t>(want) : kMaxBlock)
          : 0;
  lua_getfenv(L, 1);
  lua_rawgeti(L, -1, 1);
  size_t length = 0;
  switch (reader->Fill(L, lua_gettop(L), n, &length)) {
    case Outcome::kOk:
      lua_pushinteger(L, static_cast<lua_Integer>(length));
      return 1;
    case Outcome::kFailed:
      lua_pushnil(L);
      lua_pushlstring(L, reader->error().data(), reader->error().size());
      return 2;
    case Outcome::kClosedLuaFile:
      return luaL_error(L, "attempt to use a closed file");
    case Outcome::kNoMemory:
      break;
  }
  return luaL_error(L, "not enough memory");
}

int Release(lua_State* L) {
  CheckReader(L)->Release();
  return 0;
}

int String(lua_State* L) {
  std::string_view block = CheckReader(L)->block();
  lua_pushlstring(L, block.data(), block.size());
  return 1;
}

int Length(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(CheckReader(L)->block().size()));
  return 1;
}

int Collect(lua_State* L) {
  Box* box = static_cast<Box*>(lua_touserdata(L, 1));
  delete box->reader;
  box->reader = nullptr;
  return 0;
}

const luaL_Reg kMethods[] = {
    {"fill", Fill}, {"string", String}, {"release", Release}, {nullptr, nullptr}};

}  // namespace

int NewFileBlocks(lua_State* L) {
  bool protected_file = false;
  FILE** f = scriptmod::TestBox<FILE*>(L, 1, LUA_FILEHANDLE);
  if (f != nullptr && *f != nullptr) {
    protected_file = false;
  } else if (unprotect::IsOpenObject(L, 1)) {
    protected_file = true;
  } else {
    lua_pushnil(L);
    return 1;
  }
  Box* box = scriptmod::NewBox<Box>(L);
  scriptmod::PushTypeMetatable(L, kMetatable, kMethods, Collect);
  lua_pushcfunction(L, Length);
  lua_setfield(L, -2, "__len");
  lua_setmetatable(L, -2);
  lua_createtable(L, 1, 0);
  lua_pushvalue(L, 1);
  lua_rawseti(L, -2, 1);
  lua_setfenv(L, -2);
  box->reader = new (std::nothrow) Reader(protected_file);
  if (box->reader == nullptr) return luaL_error(L, "not enough memory");
  return 1;
}

void DropSpareBlockBuffer() {
  spare.buffer.reset();
  spare.capacity = 0;
}

bool ToFileBlock(lua_State* L, int idx, std::string_view* block) {
  Box* box = scriptmod::TestBox<Box>(L, idx, kMetatable);
  if (box == nullptr || box->reader == nullptr) return false;
  *block = box->reader->block();
  return true;
}

}  // namespace luaicap
