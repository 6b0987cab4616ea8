// The one read interface beneath the file-policy modules: what digest, magic
// and the archive lister read from, whatever stands behind it (a path opened
// here, a Lua file, a protected file object, an entry of an archive, or bytes
// in memory for the fuzz target and the tests).
//
// Thread-safety: an Input belongs to the thread that reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/status.h"

namespace luapolicy {

class Input {
 public:
  virtual ~Input() = default;

  // Reads at most `size` (> 0) bytes into `data`: the count, 0 at the end of
  // the input; or the failure's message. Never raises a Lua error (callers
  // may sit inside a C library's callback).
  virtual util::Result<size_t> Read(uint8_t* data, size_t size) = 0;

  // Whether Seek works. An input that cannot seek is read once, in order.
  virtual bool CanSeek() const { return false; }
  // Moves the read position (whence: SEEK_SET, SEEK_CUR, SEEK_END); the new
  // position, or -1. REQUIRES: CanSeek().
  virtual int64_t Seek(int64_t /*offset*/, int /*whence*/) { return -1; }
};

// An Input over bytes in memory (not copied: they must outlive the Input).
class MemoryInput : public Input {
 public:
  MemoryInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  util::Result<size_t> Read(uint8_t* data, size_t size) override;
  bool CanSeek() const override { return true; }
  int64_t Seek(int64_t offset, int whence) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace luapolicy
