#include "scriptmod/script_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <lua.hpp>

#include "scriptmod/spare_block.h"

namespace scriptmod {
namespace {

// Every thread of a context's state finds the context, whatever a script
// does to the registry; a state made otherwise finds none.
TEST(ScriptContextTest, EveryThreadOfItsStateFindsItAndOtherStatesDoNot) {
  ScriptContext context(0, nullptr, std::chrono::milliseconds(0));
  lua_State* L = context.NewState();
  ASSERT_NE(nullptr, L);
  luaL_openlibs(L);
  EXPECT_EQ(&context, ContextOf(L));
  EXPECT_EQ(L, context.stop().main_thread());
  lua_State* co = lua_newthread(L);
  EXPECT_EQ(&context, ContextOf(co));
  ASSERT_EQ(0, luaL_dostring(L, "local r = debug.getregistry() for k in pairs(r) do r[k] = nil end"));
  EXPECT_EQ(&context, ContextOf(L));
  EXPECT_GT(context.memory().used(), 0u);
  lua_close(L);
  EXPECT_EQ(0u, context.memory().used());

  lua_State* plain = luaL_newstate();
  EXPECT_EQ(nullptr, ContextOf(plain));
  lua_close(plain);
}

TEST(SpareBlockTest, KeepsTheLargerBlockAndHandsItOutWhenLargeEnough) {
  SpareBlock spare;
  size_t capacity = 0;
  EXPECT_EQ(nullptr, spare.Take(1, &capacity));
  spare.Give(std::malloc(100), 100);
  spare.Give(std::malloc(50), 50);  // the smaller one is freed
  EXPECT_EQ(100u, spare.capacity());
  EXPECT_EQ(nullptr, spare.Take(101, &capacity));  // too small: kept
  EXPECT_EQ(100u, spare.capacity());
  spare.Give(std::malloc(200), 200);  // the larger one replaces it
  void* block = spare.Take(150, &capacity);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(200u, capacity);
  EXPECT_EQ(0u, spare.capacity());
  spare.Give(block, capacity);
  spare.Give(nullptr, 0);
  EXPECT_EQ(200u, spare.capacity());
  spare.Free();
  EXPECT_EQ(0u, spare.capacity());
}

// Trim frees what modules left, and the state's memory is not touched.
TEST(ScriptContextTest, TrimFreesTheSpareBlocks) {
  ScriptContext context(0, nullptr, std::chrono::milliseconds(0));
  context.icap_block().Give(std::malloc(1 << 20), 1 << 20);
  context.decryption_record().Give(std::malloc(1 << 17), 1 << 17);
  context.Trim();
  EXPECT_EQ(0u, context.icap_block().capacity());
  EXPECT_EQ(0u, context.decryption_record().capacity());
}

}  // namespace
}  // namespace scriptmod
