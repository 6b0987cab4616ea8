// How the daemon's allocator hands memory back: set once at start, before
// the workers' threads exist.
//
// With glibc's defaults the size from which malloc serves a block by its own
// mmap rises each time such a block is freed, up to the largest one seen. The
// first large file a script reads (a buffer of a megabyte, say) thus moves all
// later buffers of that size into the heaps of the per-thread arenas, where
// each script worker's arena keeps the high-water mark of its largest files
// interleaved with small live blocks: the resident size creeps up for an hour
// while the memory in use stays flat. A fixed threshold keeps large buffers
// in their own mappings, returned to the system when freed, and keeps the
// arenas to the small blocks.
//
// An operator's own setting wins: nothing is changed when the environment
// sets the threshold (MALLOC_MMAP_THRESHOLD_, or glibc.malloc.mmap_threshold
// in GLIBC_TUNABLES).
//
// Thread-safety: call on the main thread before any other thread starts.
#pragma once

#include <cstddef>

namespace service {

// Blocks of this size and larger get a mapping of their own.
inline constexpr size_t kMallocMmapThreshold = 128 * 1024;

// Sets the fixed threshold above unless the environment sets one. Returns
// whether it set it (false also when the allocator refused or is not glibc's,
// as under a sanitizer).
bool ApplyMallocPolicy();

}  // namespace service
