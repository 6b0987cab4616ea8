#include "scriptmod/script_memory.h"

#include <cstdlib>

namespace scriptmod {

void* ScriptMemory::Allocate(void* ptr, size_t osize, size_t nsize) {
  if (nsize == 0) {
    std::free(ptr);
    used_ -= osize;
    return nullptr;
  }
  if (nsize > osize && limit_ > 0 && used_ - osize + nsize > limit_) {
    refused_ = true;
    return nullptr;
  }
  void* p = std::realloc(ptr, nsize);
  if (p == nullptr) {
    if (nsize > osize) refused_ = true;
    return nullptr;
  }
  used_ = used_ - osize + nsize;
  return p;
}

bool ScriptMemory::Charge(size_t n) {
  if (limit_ > 0 && (n > limit_ || used_ > limit_ - n)) {
    refused_ = true;
    return false;
  }
  used_ += n;
  return true;
}

}  // namespace scriptmod
