#include "service/malloc_policy.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace service {
namespace {

bool EnvironmentSetsThreshold() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.mmap_threshold") != nullptr;
}

}  // namespace

bool ApplyMallocPolicy() {
  if (EnvironmentSetsThreshold()) return false;
  // Setting it also turns off the dynamic raising of the trim threshold, which
  // stays at its default (128 KiB).
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMallocMmapThreshold)) == 1;
}

}  // namespace service
