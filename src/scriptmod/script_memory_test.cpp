#include "scriptmod/script_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace scriptmod {
namespace {

// Blocks grow and shrink across small and large sizes as Lua's arrays and
// strings do; the contents and the count of bytes in use follow.
TEST(ScriptMemoryTest, BlocksKeepTheirContentsAcrossEverySize) {
  ScriptMemory memory(0);
  constexpr size_t MiB = size_t{1} << 20;
  const std::vector<size_t> sizes = {16,          100 * 1024, 3 * MiB,     5 * MiB, 4 * MiB - 1,
                                     4 * MiB + 1, 2 * MiB,    2 * MiB - 1, MiB,     8 * MiB,
                                     24};
  void* block = nullptr;
  size_t size = 0;
  for (size_t next : sizes) {
    block = memory.Allocate(block, size, next);
    ASSERT_NE(nullptr, block) << next;
    EXPECT_EQ(next, memory.used());
    // What was written before the resize is still there...
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < std::min(size, next); i += 4093) {
      ASSERT_EQ(static_cast<unsigned char>(i * 7 + size), bytes[i]) << size << " -> " << next;
    }
    // ...and the whole new size can be written.
    auto* out = static_cast<unsigned char*>(block);
    for (size_t i = 0; i < next; i += 4093) out[i] = static_cast<unsigned char>(i * 7 + next);
    out[next - 1] = 1;
    size = next;
  }
  EXPECT_EQ(nullptr, memory.Allocate(block, size, 0));
  EXPECT_EQ(0u, memory.used());
}

TEST(ScriptMemoryTest, LimitRefusesGrowthOnly) {
  ScriptMemory memory(4);  // MiB
  constexpr size_t MiB = size_t{1} << 20;
  void* big = memory.Allocate(nullptr, 0, 3 * MiB);
  ASSERT_NE(nullptr, big);
  EXPECT_EQ(nullptr, memory.Allocate(nullptr, 0, 2 * MiB));
  EXPECT_TRUE(memory.refused());
  memory.ClearRefused();
  // Shrinking is never refused.
  big = memory.Allocate(big, 3 * MiB, 512);
  ASSERT_NE(nullptr, big);
  EXPECT_FALSE(memory.refused());
  EXPECT_EQ(512u, memory.used());
  memory.Allocate(big, 512, 0);
  EXPECT_EQ(0u, memory.used());
}

// What native modules charge shares the limit with Lua's own blocks.
TEST(ScriptMemoryTest, ChargesShareTheLimitWithLuasBlocks) {
  ScriptMemory memory(4);  // MiB
  constexpr size_t MiB = size_t{1} << 20;
  void* block = memory.Allocate(nullptr, 0, 2 * MiB);
  ASSERT_NE(nullptr, block);
  EXPECT_TRUE(memory.Charge(MiB));
  EXPECT_FALSE(memory.Charge(2 * MiB));  // 2 + 1 + 2 > 4
  EXPECT_TRUE(memory.refused());
  EXPECT_EQ(nullptr, memory.Allocate(nullptr, 0, 2 * MiB));
  memory.ClearRefused();
  memory.Discharge(MiB);
  EXPECT_EQ(2 * MiB, memory.used());
  EXPECT_FALSE(memory.Charge(SIZE_MAX));  // no wrap-around
  memory.ClearRefused();
  memory.Allocate(block, 2 * MiB, 0);
  EXPECT_EQ(0u, memory.used());
  ScriptMemory unlimited(0);
  EXPECT_TRUE(unlimited.Charge(SIZE_MAX / 2));
}

}  // namespace
}  // namespace scriptmod
