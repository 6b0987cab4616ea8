#include "service/malloc_policy.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/sync.h"

namespace service {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;  // a sanitizer's allocator replaces glibc's
#else
constexpr bool kGlibcMalloc = true;
#endif

void ClearEnvironment() {
  for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_ARENA_MAX", "GLIBC_TUNABLES"}) {
    ASSERT_EQ(unsetenv(name), 0);
  }
}

// Whether a fresh block of `size` bytes gets a mapping of its own: the count
// of mapped blocks rises while it lives.
bool MappedOnItsOwn(size_t size) {
  const size_t before = mallinfo2().hblks;
  void* p = std::malloc(size);
  std::memset(p, 1, size);
  asm volatile("" : : "r"(p) : "memory");  // the compiler must not drop the pair
  const size_t during = mallinfo2().hblks;
  std::free(p);
  return during > before;
}

// The number of arenas, from malloc_info's report.
int Arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  fclose(out);
  int n = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++n;
  free(text);
  return n;
}

// glibc's default raises the threshold to the size of each mapped block that
// is freed: after a 1 MiB buffer, buffers of half that size come from the
// arena's heap and stay there. With the policy they keep their own mapping.
// And threads that allocate at the same time share at most the cap of arenas.
TEST(MallocPolicyTest, LargeBuffersKeepTheirMappingAndThreadsShareFewArenas) {
  if (!kGlibcMalloc) GTEST_SKIP() << "not glibc's allocator";
  ClearEnvironment();
  MallocPolicy applied = ApplyMallocPolicy();
  ASSERT_TRUE(applied.threshold_set);
  ASSERT_TRUE(applied.arenas_capped);
  for (size_t size : {size_t{1} << 20, size_t{512} << 10, kMallocMmapThreshold + 4096}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(MappedOnItsOwn(size));
  }
  EXPECT_FALSE(MappedOnItsOwn(kMallocMmapThreshold / 4));

  // More threads than the cap, each holding blocks until all have allocated.
  // Arenas made before the cap (by earlier tests' threads) stay.
  const int before = Arenas();
  const int threads = MallocArenaCap() + 6;
  pipeline::WaitGroup allocated;
  pipeline::Event release;
  allocated.Add(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      std::vector<std::string> held;
      for (int j = 0; j < 64; ++j) held.emplace_back(1000, 'x');
      allocated.Done();
      release.Wait();
    });
  }
  allocated.Wait();
  EXPECT_LE(Arenas(), std::max(before, MallocArenaCap()));
  release.Raise();
  for (std::thread& t : workers) t.join();
}

TEST(MallocPolicyTest, TheEnvironmentsSettingsWin) {
  ClearEnvironment();
  // What the allocator does with the policy (a sanitizer's may refuse it).
  const MallocPolicy without_environment = ApplyMallocPolicy();
  if (kGlibcMalloc) {
    EXPECT_TRUE(without_environment.threshold_set);
    EXPECT_TRUE(without_environment.arenas_capped);
  }
  struct Case {
    const char* name;
    const char* value;
    bool sets_threshold;
    bool sets_arenas;
  };
  const std::vector<Case> cases = {
      {"MALLOC_MMAP_THRESHOLD_", "1048576", true, false},
      {"MALLOC_ARENA_MAX", "4", false, true},
      {"GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=65536", true, true},
      {"GLIBC_TUNABLES", "glibc.malloc.arena_max=2", false, true},
      {"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", false, false},
      // Empty and unreadable values are no setting.
      {"MALLOC_MMAP_THRESHOLD_", "", false, false},
      {"MALLOC_MMAP_THRESHOLD_", "lots", false, false},
      {"MALLOC_MMAP_THRESHOLD_", "0", true, false},
      {"MALLOC_MMAP_THRESHOLD_", "0x10000", true, false},
      {"MALLOC_ARENA_MAX", "abc", false, false},
      {"MALLOC_ARENA_MAX", "", false, false},
      {"MALLOC_ARENA_MAX", "4x", false, false},
      {"MALLOC_ARENA_MAX", "-1", false, false},
      {"MALLOC_ARENA_MAX", "0", false, false},
      // Tunables by their exact name, with a value.
      {"GLIBC_TUNABLES", "glibc.malloc.arena_max_extra=2", false, false},
      {"GLIBC_TUNABLES", "x.glibc.malloc.arena_max=2", false, false},
      {"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=", false, false},
      {"GLIBC_TUNABLES", "glibc.malloc.tcache_count=glibc.malloc.arena_max=2", false, false},
      {"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=3", false, true},
      {"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ASSERT_EQ(setenv(c.name, c.value, 1), 0);
    MallocPolicy applied = ApplyMallocPolicy();
    EXPECT_EQ(applied.threshold_set, c.sets_threshold ? false : without_environment.threshold_set);
    EXPECT_EQ(applied.arenas_capped, c.sets_arenas ? false : without_environment.arenas_capped);
    EXPECT_EQ(applied.threshold_from_environment, c.sets_threshold);
    EXPECT_EQ(applied.arenas_from_environment, c.sets_arenas);
    // The start-up line says which policy holds.
    const std::string text = applied.Text();
    EXPECT_EQ(text.find("mmap threshold from the environment") != std::string::npos,
              c.sets_threshold);
    EXPECT_EQ(text.find("arenas from the environment") != std::string::npos, c.sets_arenas);
    if (kGlibcMalloc && !c.sets_threshold) {
      EXPECT_NE(text.find("mmap threshold 131072 bytes (fixed)"), std::string::npos) << text;
    }
    ASSERT_EQ(unsetenv(c.name), 0);
  }
}

}  // namespace
}  // namespace service
