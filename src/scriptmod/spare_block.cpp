#include "scriptmod/spare_block.h"

#include <cstdlib>

namespace scriptmod {

void* SpareBlock::Take(size_t size, size_t* capacity) {
  if (block_ == nullptr || capacity_ < size) return nullptr;
  void* block = block_;
  *capacity = capacity_;
  block_ = nullptr;
  capacity_ = 0;
  return block;
}

void SpareBlock::Give(void* block, size_t capacity) {
  if (block == nullptr) return;
  if (block_ != nullptr && capacity_ >= capacity) {
    std::free(block);
    return;
  }
  std::free(block_);
  block_ = block;
  capacity_ = capacity;
}

void SpareBlock::Free() {
  std::free(block_);
  block_ = nullptr;
  capacity_ = 0;
}

}  // namespace scriptmod
