#include "luaicap/file_blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <memory>
#include <new>
#include <string>

#include "scriptmod/module_support.h"
#include "scriptmod/native_reader.h"
#include "scriptmod/script_context.h"

namespace luaicap {
namespace {

constexpr char kMetatable[] = "icap.blocks";
// The largest block: as much as one Lua string of the module's reads.
constexpr size_t kMaxBlock = size_t{1} << 30;
// The first size of a reader's buffer: below the allocator's mmap threshold.
constexpr size_t kFirstCapacity = 64 * 1024;
// The largest buffer kept as the context's spare between files; a larger one
// (a script that raised ltn12.BLOCKSIZE far) is freed when released.
constexpr size_t kMaxSpare = 16 << 20;

struct FreeBuffer {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeBuffer>;

// How a read or a fill ended. Nothing in the reader raises a Lua error: the
// C functions below raise after the reader's frames are gone.
enum class Outcome { kOk, kFailed, kMisuse, kNoMemory };

class Reader {
 public:
  // `spare` (may be null) is where the buffer comes from and goes back to;
  // `memory` (may be null) is charged for the buffer while the reader holds
  // it. Both outlive the reader.
  Reader(const scriptmod::NativeReader* reader, scriptmod::SpareBlock* spare,
         scriptmod::ScriptMemory* memory)
      : reader_(reader), spare_(spare), memory_(memory) {}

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

  // Drops the current block and hands the buffer back to the spare (the
  // larger of the two stays); the next fill takes it again.
  void Release() {
    if (spare_ != nullptr && capacity_ <= kMaxSpare) {
      spare_->Give(buffer_.release(), capacity_);
    } else {
      buffer_.reset();
    }
    if (memory_ != nullptr) memory_->Discharge(capacity_);
    capacity_ = 0;
    length_ = 0;
  }

  ~Reader() { Release(); }

  // Gives the buffer `capacity` bytes or more, keeping its first `keep`: the
  // spare when it is large enough, else a new buffer. The new buffer is
  // charged to the memory limit (while the old one is still held, as both
  // are during the copy) before it is taken; false when refused.
  bool Resize(size_t capacity, size_t keep) {
    size_t kept = 0;
    Buffer grown(static_cast<char*>(spare_ != nullptr ? spare_->Take(capacity, &kept) : nullptr));
    if (grown != nullptr) {
      capacity = kept;
    }
    if (memory_ != nullptr && !memory_->Charge(capacity)) {
      if (grown != nullptr) spare_->Give(grown.release(), capacity);
      return false;
    }
    if (grown == nullptr) {
      grown.reset(static_cast<char*>(std::malloc(capacity)));
      if (grown == nullptr) {
        if (memory_ != nullptr) memory_->Discharge(capacity);
        return false;
      }
    }
    if (keep > 0) std::memcpy(grown.get(), buffer_.get(), keep);
    buffer_ = std::move(grown);
    if (memory_ != nullptr) memory_->Discharge(capacity_);
    capacity_ = capacity;
    return true;
  }

  std::string_view block() const { return std::string_view(buffer_.get(), length_); }
  const std::string& error() const { return error_; }

 private:
  // One read of at most `n` (> 0) bytes into `out` through the file's
  // native reader; *got is 0 at the end of the file.
  Outcome Read(lua_State* L, int file, char* out, size_t n, size_t* got) {
    scriptmod::NativeRead r = scriptmod::ReadNative(L, file, reader_, out, n);
    *got = r.count;
    switch (r.outcome) {
      case scriptmod::NativeRead::Outcome::kOk:
        return Outcome::kOk;
      case scriptmod::NativeRead::Outcome::kFailed:
        error_ = std::move(r.message);
        return Outcome::kFailed;
      case scriptmod::NativeRead::Outcome::kMisuse:
        break;
    }
    error_ = std::move(r.message);
    return Outcome::kMisuse;
  }

  const scriptmod::NativeReader* const reader_;
  scriptmod::SpareBlock* const spare_;
  scriptmod::ScriptMemory* const memory_;
  Buffer buffer_;
  size_t capacity_ = 0;
  size_t length_ = 0;  // the current block: buffer_[0, length_)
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
    case Outcome::kMisuse:
      lua_pushlstring(L, reader->error().data(), reader->error().size());
      return lua_error(L);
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
  const scriptmod::NativeReader* native = scriptmod::FindOpenNativeReader(L, 1);
  if (native == nullptr) {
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
  scriptmod::ScriptContext* context = scriptmod::ContextOf(L);
  box->reader = new (std::nothrow)
      Reader(native, context != nullptr ? &context->icap_block() : nullptr,
             context != nullptr ? &context->memory() : nullptr);
  if (box->reader == nullptr) return luaL_error(L, "not enough memory");
  return 1;
}

bool ToFileBlock(lua_State* L, int idx, std::string_view* block) {
  Box* box = scriptmod::TestBox<Box>(L, idx, kMetatable);
  if (box == nullptr || box->reader == nullptr) return false;
  *block = box->reader->block();
  return true;
}

}  // namespace luaicap
