#include "luaworker/script_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace luaworker {
namespace {

// Blocks of at least this size (large strings such as a joined ICAP answer,
// the arrays of large tables) get mappings of their own in whole huge pages.
// Faulting such a block in page by page costs more than copying it several
// times over; a huge page is faulted in once per 2 MiB.
constexpr size_t kHugePage = size_t{2} << 20;

bool Huge(size_t size) { return size >= kHugePage; }
size_t HugeLength(size_t size) { return (size + kHugePage - 1) & ~(kHugePage - 1); }

// A mapping of HugeLength(size) bytes aligned to a huge page, which the
// kernel is asked to back with huge pages; nullptr when there is no memory.
void* MapHuge(size_t size) {
  const size_t length = HugeLength(size);
  if (length < size || length + kHugePage < length) return nullptr;
  void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t tail = aligned + length;
  const uintptr_t end = start + length + kHugePage;
  if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  void* block = reinterpret_cast<void*>(aligned);
  madvise(block, length, MADV_HUGEPAGE);  // a hint: without it, plain pages
  return block;
}

void Release(void* block, size_t size) {
  if (block == nullptr) return;
  if (Huge(size)) {
    munmap(block, HugeLength(size));
  } else {
    std::free(block);
  }
}

// realloc over the two kinds of block; nullptr (the old block kept) when
// there is no memory.
void* Resize(void* block, size_t old_size, size_t new_size) {
  if (!Huge(old_size) && !Huge(new_size)) return std::realloc(block, new_size);
  if (block != nullptr && Huge(old_size) && Huge(new_size) &&
      HugeLength(old_size) == HugeLength(new_size)) {
    return block;
  }
  void* moved = Huge(new_size) ? MapHuge(new_size) : std::malloc(new_size);
  if (moved == nullptr) return nullptr;
  if (block != nullptr) std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
  Release(block, old_size);
  return moved;
}

}  // namespace

uint64_t ScriptMemoryMiBFromEnvironment(std::string* warning) {
  const char* text = std::getenv(kScriptMemoryVariable);
  if (text == nullptr || *text == '\0') return kDefaultScriptMemoryMiB;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || value > (uint64_t{1} << 40)) {
      *warning = std::string(kScriptMemoryVariable) + "=" + text +
                 " is not a whole number of MiB; using " + std::to_string(kDefaultScriptMemoryMiB);
      return kDefaultScriptMemoryMiB;
    }
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  return value;
}

void* ScriptMemory::Alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* memory = static_cast<ScriptMemory*>(ud);
  if (nsize == 0) {
    Release(ptr, osize);
    memory->used_ -= osize;
    return nullptr;
  }
  if (nsize > osize && memory->limit_ > 0 && memory->used_ - osize + nsize > memory->limit_) {
    memory->refused_ = true;
    return nullptr;
  }
  void* p = Resize(ptr, osize, nsize);
  if (p == nullptr) {
    if (nsize > osize) memory->refused_ = true;
    return nullptr;
  }
  memory->used_ = memory->used_ - osize + nsize;
  return p;
}

}  // namespace luaworker
