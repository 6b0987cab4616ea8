// A spare block of memory that a module borrows while it works on one file
// and gives back afterwards, so that the next file reuses it: a block above
// the allocator's mmap threshold (128 KiB in the daemon, service/
// malloc_policy.h) would otherwise be mapped, faulted in page by page and
// unmapped again for every file. The blocks that a worker keeps this way are named in
// its ScriptContext (scriptmod/script_context.h), which frees them when the
// worker has nothing to do.
//
// Blocks come from malloc and are freed with free.
//
// Thread-safety: a SpareBlock belongs to one state's context and its thread.
#pragma once

#include <cstddef>

namespace scriptmod {

class SpareBlock {
 public:
  SpareBlock() = default;
  ~SpareBlock() { Free(); }
  SpareBlock(const SpareBlock&) = delete;
  SpareBlock& operator=(const SpareBlock&) = delete;

  // Hands the kept block over when it has at least `size` bytes: returns it
  // with its size in *capacity; the caller owns it now. Else returns null and
  // keeps the block.
  void* Take(size_t size, size_t* capacity);

  // Keeps `block` (null is ignored; from malloc, `capacity` bytes) for the
  // next Take. When a block is kept already, the larger of the two stays and
  // the other is freed.
  void Give(void* block, size_t capacity);

  // Frees the kept block.
  void Free();

  size_t capacity() const { return capacity_; }

 private:
  void* block_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace scriptmod
