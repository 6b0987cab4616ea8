#include "service/malloc_policy.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace service {
namespace {

bool EnvironmentSets(const char* variable, const char* tunable) {
  if (std::getenv(variable) != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, tunable) != nullptr;
}

}  // namespace

int MallocArenaCap() {
  cpu_set_t cpus;
  int cores = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  return std::max(2, cores);
}

MallocPolicy ApplyMallocPolicy() {
  MallocPolicy applied;
  if (!EnvironmentSets("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
    // Setting it also turns off the dynamic raising of the trim threshold,
    // which stays at its default (128 KiB).
    applied.threshold_set = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMallocMmapThreshold)) == 1;
  }
  if (!EnvironmentSets("MALLOC_ARENA_MAX", "glibc.malloc.arena_max")) {
    applied.arenas_capped = mallopt(M_ARENA_MAX, MallocArenaCap()) == 1;
  }
  return applied;
}

}  // namespace service
