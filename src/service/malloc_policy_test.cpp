#include "service/malloc_policy.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

namespace service {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;  // a sanitizer's allocator replaces glibc's
#else
constexpr bool kGlibcMalloc = true;
#endif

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

// glibc's default raises the threshold to the size of each mapped block that
// is freed: after a 1 MiB buffer, buffers of half that size come from the
// arena's heap and stay there. With the policy they keep their own mapping.
TEST(MallocPolicyTest, LargeBuffersKeepTheirOwnMappingAfterALargerOneIsFreed) {
  if (!kGlibcMalloc) GTEST_SKIP() << "not glibc's allocator";
  ASSERT_EQ(unsetenv("MALLOC_MMAP_THRESHOLD_"), 0);
  ASSERT_EQ(unsetenv("GLIBC_TUNABLES"), 0);
  ASSERT_TRUE(ApplyMallocPolicy());
  for (size_t size : {size_t{1} << 20, size_t{512} << 10, kMallocMmapThreshold + 4096}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(MappedOnItsOwn(size));
  }
  EXPECT_FALSE(MappedOnItsOwn(kMallocMmapThreshold / 4));
}

TEST(MallocPolicyTest, TheEnvironmentsThresholdWins) {
  ASSERT_EQ(unsetenv("MALLOC_MMAP_THRESHOLD_"), 0);
  ASSERT_EQ(unsetenv("GLIBC_TUNABLES"), 0);
  // What the allocator does with the policy (a sanitizer's may refuse it).
  const bool without_environment = ApplyMallocPolicy();
  if (kGlibcMalloc) {
    EXPECT_TRUE(without_environment);
  }
  struct Case {
    const char* name;
    const char* value;
    bool sets_threshold;
  };
  const std::vector<Case> cases = {
      {"MALLOC_MMAP_THRESHOLD_", "1048576", true},
      {"GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=65536", true},
      {"GLIBC_TUNABLES", "glibc.malloc.arena_max=2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ASSERT_EQ(setenv(c.name, c.value, 1), 0);
    EXPECT_EQ(ApplyMallocPolicy(), c.sets_threshold ? false : without_environment);
    ASSERT_EQ(unsetenv(c.name), 0);
  }
}

}  // namespace
}  // namespace service
