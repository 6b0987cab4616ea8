#include "service/malloc_policy.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace service {
namespace {

// Whether `text` is a whole number of at least `min`, written as glibc reads
// one (decimal, 0x hexadecimal, 0 octal). Empty text is none.
bool IsNumber(std::string_view text, unsigned long long min) {
  if (text.empty() || text.front() == '-' || text.front() == '+' || text.front() == ' ') {
    return false;
  }
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(copy.c_str(), &end, 0);
  return errno == 0 && end == copy.c_str() + copy.size() && v >= min;
}

// Whether the environment sets the allocator's `variable` or its `tunable`
// (an entry name=value of GLIBC_TUNABLES, entries separated by ':') to a
// number of at least `min`. An empty or unreadable value is no setting: the
// configuration treats an empty variable as unset, and so do we.
bool EnvironmentSets(const char* variable, const char* tunable, unsigned long long min) {
  const char* value = std::getenv(variable);
  if (value != nullptr && IsNumber(value, min)) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr) return false;
  std::string_view rest(tunables);
  const std::string_view name(tunable);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos && entry.substr(0, eq) == name &&
        IsNumber(entry.substr(eq + 1), min)) {
      return true;
    }
  }
  return false;
}

}  // namespace

int MallocArenaCap() {
  cpu_set_t cpus;
  int cores = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  return std::max(2, cores);
}

MallocPolicy ApplyMallocPolicy() {
  MallocPolicy applied;
  applied.threshold_from_environment =
      EnvironmentSets("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold", 0);
  applied.arenas_from_environment = EnvironmentSets("MALLOC_ARENA_MAX", "glibc.malloc.arena_max", 1);
  if (!applied.threshold_from_environment) {
    // Setting it also turns off the dynamic raising of the trim threshold,
    // which stays at its default (128 KiB).
    applied.threshold_set = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMallocMmapThreshold)) == 1;
  }
  if (!applied.arenas_from_environment) {
    applied.arenas_capped = mallopt(M_ARENA_MAX, MallocArenaCap()) == 1;
  }
  return applied;
}

std::string MallocPolicy::Text() const {
  std::string text = "mmap threshold ";
  if (threshold_set) {
    text += std::to_string(kMallocMmapThreshold) + " bytes (fixed)";
  } else {
    text += threshold_from_environment ? "from the environment" : "the allocator's own";
  }
  text += ", arenas ";
  if (arenas_capped) {
    text += "at most " + std::to_string(MallocArenaCap()) + " (capped)";
  } else {
    text += arenas_from_environment ? "from the environment" : "the allocator's own";
  }
  return text;
}

}  // namespace service
