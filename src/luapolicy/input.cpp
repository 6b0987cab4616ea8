/*
 * Serves reads and seeks over a byte range in memory.
 */
#include "luapolicy/input.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace luapolicy {

util::Result<size_t> MemoryInput::Read(uint8_t* data, size_t size) {
  // at_ never passes size_, so the subtraction cannot wrap; at the end n is 0, which tells the
  // caller that the input is over.
  const size_t n = std::min(size, size_ - at_);
  if (n > 0) std::memcpy(data, data_ + at_, n);
  at_ += n;
  return n;
}

int64_t MemoryInput::Seek(int64_t offset, int whence) {
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? static_cast<int64_t>(at_)
                                      : static_cast<int64_t>(size_);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  const int64_t to = base + offset;
  if (to < 0) return -1;
  // The clamp keeps the bound that Read's subtraction relies on.
  at_ = std::min(static_cast<size_t>(to), size_);
  return to;
}

}  // namespace luapolicy
