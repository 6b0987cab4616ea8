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
// Each thread that allocates gets an arena of its own, up to eight per core:
// every script worker's arena then keeps its own high-water mark of small
// blocks and its own holes. No more arenas than cores (two at least) lets
// workers share the free space; at most that many threads allocate at once.
//
// An operator's own setting wins: neither is changed when the environment
// sets it (MALLOC_MMAP_THRESHOLD_ or MALLOC_ARENA_MAX, or an entry named
// glibc.malloc.mmap_threshold or glibc.malloc.arena_max in GLIBC_TUNABLES)
// to a number (an arena count of 1 or more). An empty or unreadable value is
// no setting, as the configuration treats empty variables: glibc would read
// "MALLOC_MMAP_THRESHOLD_=" as a threshold of 0 (every block mapped, a
// resident size several times larger) and "MALLOC_ARENA_MAX=abc" as no cap,
// and the policy then replaces what glibc made of it. The daemon's start-up
// logs which policy is in force (MallocPolicy::Text).
//
// Thread-safety: call on the main thread before any other thread starts.
#pragma once

#include <cstddef>
#include <string>

namespace service {

// Blocks of this size and larger get a mapping of their own.
inline constexpr size_t kMallocMmapThreshold = 128 * 1024;

// The most arenas: the cores the process may use, two at least.
int MallocArenaCap();

// What ApplyMallocPolicy changed.
struct MallocPolicy {
  bool threshold_set = false;
  bool arenas_capped = false;
  bool threshold_from_environment = false;  // left to the operator's setting
  bool arenas_from_environment = false;

  // E.g. "mmap threshold 131072 bytes (fixed), arenas from the environment".
  std::string Text() const;
};

// Sets the fixed threshold and the arena cap above, each unless the
// environment sets it. Returns which it set (neither when the allocator
// refused or is not glibc's, as under a sanitizer).
MallocPolicy ApplyMallocPolicy();

}  // namespace service
