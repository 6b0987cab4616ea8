/*
 * Checks the converters against a real Lua state by comparing text dumps of their results. Convert
 * packs its arguments into a Call, Run executes the chosen converter under lua_cpcall and writes
 * status, stack height and dump back into that Call, and Convert then judges them. The detour is
 * needed because lua_cpcall discards whatever the called function leaves on its stack. Two tests
 * that need the Lua values themselves, for identity and for the depth walk, run their own
 * protected function instead.
 */
#include "luaconv/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "testing/lua_dump.h"
#include "testing/lua_snippets.h"

namespace luaconv {
namespace {

using testsupport::Dump;

// Runs one converter call in protected mode and reports either the dump of the
// value it pushed or "error: <text>"; checks that the stack grew by exactly one
// value on success and not at all on failure.
class ConvertTest : public ::testing::Test {
 protected:
  // Selects the entry point. kArr and kMap need an Any that holds a List or a Map, since Run
  // unpacks it with get; the other two accept any value.
  enum class Op { kToLValue, kArr, kMap, kStruct };

  std::string Convert(const Any& value, Op op = Op::kToLValue) {
    lua_State* L = lua_.get();
    lua_settop(L, 0);
    lua_pushinteger(L, 7);  // a value below the result that must stay put
    // The height starts at -1, which neither check below accepts, so a Lua error raised inside the
    // converter also fails the height check instead of passing as an empty dump.
    Call call{&value, op, util::Status::Ok(), -1, ""};
    EXPECT_EQ(0, lua_cpcall(L, &ConvertTest::Run, &call)) << lua_tostring(L, -1);
    if (!call.status.ok()) {
      // The height counts the marker 7 that Run pushes first: 1 means the marker alone, 2 the
      // marker plus one result.
      EXPECT_EQ(1, call.pushed) << "a failed conversion must leave the stack as it was";
      return "error: " + call.status.message();
    }
    EXPECT_EQ(2, call.pushed) << "a conversion must push exactly one value";
    return call.dump;
  }

 private:
  struct Call {
    const Any* value;
    Op op;
    util::Status status;
    int pushed;
    std::string dump;
  };

  // Has the plain C function signature that lua_cpcall takes, so its data comes in as a light
  // userdata pointer at index 1.
  static int Run(lua_State* L) {
    auto* call = static_cast<Call*>(lua_touserdata(L, 1));
    // The pointer has been read, so its slot is cleared and the marker takes index 1, where it is
    // looked up again at the end.
    lua_settop(L, 0);
    lua_pushinteger(L, 7);
    switch (call->op) {
      case Op::kToLValue:
        call->status = ToLValue(L, *call->value);
        break;
      case Op::kArr:
        call->status = arrToLTable(L, call->value->get<List>());
        break;
      case Op::kMap:
        call->status = mapToLTable(L, call->value->get<Map>());
        break;
      case Op::kStruct:
        call->status = structToLTable(L, *call->value);
        break;
    }
    call->pushed = lua_gettop(L);
    // Dumped only on success: after a failure the top of the stack is the marker, not a result.
    if (call->status.ok()) call->dump = Dump(L, -1);
    EXPECT_EQ(7, lua_tointeger(L, 1));
    return 0;
  }

  testsupport::LuaSnippets lua_;
};

// The fixed type name is what the expected error texts repeat as "record Test".
Record MakeRecord(std::vector<Field> fields) { return Record{"Test", std::move(fields)}; }

TEST_F(ConvertTest, KindsTable) {
  struct Case {
    const char* name;
    Any value;
    std::string want;
  };
  // The integers sit at the edges of double precision: 2^53+1 lies halfway between two doubles and
  // rounds to the even one, 2^53. The narrow integers and the typed lists and maps expect nil
  // because Value has no case for their kinds.
  const Case cases[] = {
      {"no value", Any(), "nil"},
      {"true", Any(true), "true"},
      {"false", Any(false), "false"},
      {"int32", Any(int32_t{-5}), "-5"},
      {"int32 min", Any(std::numeric_limits<int32_t>::min()), "-2147483648"},
      {"int64 2^53+1 rounds", Any(int64_t{9007199254740993}), "9007199254740992"},
      {"int64 min", Any(std::numeric_limits<int64_t>::min()), "-9.2233720368547758e+18"},
      {"uint32 max", Any(std::numeric_limits<uint32_t>::max()), "4294967295"},
      {"uint64 max stays positive", Any(std::numeric_limits<uint64_t>::max()),
       "1.8446744073709552e+19"},
      {"uint64 2^63", Any(uint64_t{1} << 63), "9.2233720368547758e+18"},
      {"float32 widened", Any(0.1f), "0.10000000149011612"},
      {"float64", Any(0.1), "0.10000000000000001"},
      {"string keeps bytes", Any(std::string("a\0b\xff", 4)), "\"a\\x00b\\xff\""},
      {"empty string", Any(""), "\"\""},
      {"int8", Any(int8_t{1}), "nil"},
      {"int16", Any(int16_t{1}), "nil"},
      {"uint8 (byte)", Any(uint8_t{1}), "nil"},
      {"uint16", Any(uint16_t{1}), "nil"},
      {"complex", Any(Complex(1, 2)), "nil"},
      {"list of strings", Any(StringList{"a", "b"}), "nil"},
      {"list of integers", Any(Int64List{1, 2}), "nil"},
      {"map string to string", Any(StringMap{{"a", "b"}}), "nil"},
      {"named string kind", Any(NamedString{"Color", "red"}), "nil"},
      {"function", Any(Function([] {})), "nil"},
      {"empty list", Any(List{}), "{#0}"},
      {"list drops nil and moves down", Any(List{Any(1), Any(), Any("x")}), "{#2,1=1,2=\"x\"}"},
      {"list of lists", Any(List{Any(List{Any(true)})}), "{#1,1={#1,1=true}}"},
      {"empty map", Any(Map{}), "{#0}"},
      {"map drops nil values", Any(Map{{"a", Any(1)}, {"b", Any()}}), "{#0,\"a\"=1}"},
      {"map with a nested map", Any(Map{{"m", Any(Map{{"k", Any("v")}})}}),
       "{#0,\"m\"={#0,\"k\"=\"v\"}}"},
      {"null reference", Any(Ref()), "nil"},
      {"reference to a list", Any(MakeRef(Any(List{Any(1)}))), "nil"},
      {"reference to a map", Any(MakeRef(Any(Map{{"a", Any(1)}}))), "nil"},
      {"reference to a string", Any(MakeRef(Any("s"))), "nil"},
      {"reference to a reference to a record",
       Any(MakeRef(Any(MakeRef(Any(MakeRecord({{"A", "", Any(1)}})))))), "nil"},
      {"reference to a record", Any(MakeRef(Any(MakeRecord({{"A", "", Any(1)}})))), "{#0,\"A\"=1}"},
      {"empty record", Any(MakeRecord({})), "{#0}"},
  };
  // The trace adds the case name to a failure message, as all cases share one assertion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Convert(c.value));
  }
}

// Ten fields go in and six keys come out: Byte, Strings, Pairs and Null convert to nil and leave
// no key. Inner and InnerRef hold the same record, once directly and once by reference, and must
// give equal tables.
TEST_F(ConvertTest, RecordFieldsKeysAndNesting) {
  Record inner = MakeRecord({{"X", "", Any(int64_t{1})}});
  Record r = MakeRecord({
      {"Name", "", Any("n")},
      {"Renamed", "x", Any(2)},       // stored under its lua key
      {"EmptyKey", "", Any(3)},       // empty lua key: its own name
      {"Byte", "", Any(uint8_t{4})},  // converts to nil: key absent
      {"Strings", "", Any(StringList{"a"})},
      {"Pairs", "", Any(StringMap{{"a", "b"}})},
      {"Null", "", Any(Ref())},
      {"Inner", "", Any(inner)},
      {"InnerRef", "", Any(MakeRef(Any(inner)))},
      {"Items", "", Any(List{Any(1), Any(List{Any("deep")})})},
  });
  EXPECT_EQ(
      "{#0,\"EmptyKey\"=3,\"Inner\"={#0,\"X\"=1},\"InnerRef\"={#0,\"X\"=1},"
      "\"Items\"={#2,1=1,2={#1,1=\"deep\"}},\"Name\"=\"n\",\"x\"=2}",
      Convert(Any(r)));
}

// Both fields resolve to the key "k", the first by its name and the second by its lua key, so the
// second raw set overwrites the first.
TEST_F(ConvertTest, LaterFieldWithTheSameKeyReplacesEarlierOne) {
  EXPECT_EQ("{#0,\"k\"=2}", Convert(Any(MakeRecord({{"k", "", Any(1)}, {"Other", "k", Any(2)}}))));
  // A nil later field stores nothing, so the earlier value stays.
  EXPECT_EQ("{#0,\"k\"=1}",
            Convert(Any(MakeRecord({{"k", "", Any(1)}, {"Other", "k", Any(int8_t{2})}}))));
}

TEST_F(ConvertTest, RecordAndReferenceToItAreEqual) {
  Record r = MakeRecord({{"A", "", Any("a")}, {"B", "", Any(List{Any(1.5)})}});
  EXPECT_EQ(Convert(Any(r)), Convert(Any(MakeRef(Any(r)))));
}

TEST_F(ConvertTest, NamedOperations) {
  Any list(List{Any(1), Any(int16_t{2}), Any(3)});
  // The int16 in the middle becomes nil, so 3 moves from position 3 to index 2.
  EXPECT_EQ("{#2,1=1,2=3}", Convert(list, Op::kArr));
  Any map(Map{{"a", Any(false)}, {"b", Any(Function())}});
  // False is a value and is stored; only the empty function, which converts to nil, loses its key.
  EXPECT_EQ("{#0,\"a\"=false}", Convert(map, Op::kMap));
  // structToLTable takes everything that no other rule takes: non-records give nil.
  EXPECT_EQ("nil", Convert(Any(), Op::kStruct));
  EXPECT_EQ("nil", Convert(Any(int8_t{1}), Op::kStruct));
  // Called directly, structToLTable does not pass a list on to arrToLTable; that choice is made in
  // Value alone.
  EXPECT_EQ("nil", Convert(Any(List{Any(1)}), Op::kStruct));
  EXPECT_EQ("{#0,\"A\"=1}", Convert(Any(MakeRecord({{"A", "", Any(1)}})), Op::kStruct));
}

TEST_F(ConvertTest, UnreadableFieldFailsTheWholeConversion) {
  // The fourth member is `readable`; false makes RecordTable refuse the whole record.
  Field hidden{"secret", "", Any(1), false};
  Record bad = MakeRecord({{"A", "", Any(1)}, hidden});
  EXPECT_EQ("error: cannot read field secret of record Test", Convert(Any(bad)));
  // Deep inside other values, after tables were already made: still a failure,
  // and the half-built tables are popped.
  Any nested(
      Map{{"a", Any(List{Any(1), Any(MakeRecord({{"Ok", "", Any(1)}, {"In", "", Any(bad)}}))})}});
  // When the inner record fails, the stack holds the map's table, the key "a", the list's table,
  // the outer record's table and the key "In". Each is popped by the function that pushed it, and
  // the height check in Convert confirms that none is left.
  EXPECT_EQ("error: cannot read field secret of record Test", Convert(nested));
  EXPECT_EQ("error: cannot read field secret of record Test",
            Convert(Any(List{Any(MakeRef(Any(bad)))}), Op::kArr));
}

TEST_F(ConvertTest, TablesHaveNoMetatableAndAreNew) {
  lua_State* L = nullptr;
  testsupport::LuaSnippets lua;
  L = lua.get();
  Any list(List{Any(1)});
  struct Ctx {
    const Any* v;
  } ctx{&list};
  // The lambda captures nothing, as only then does it convert to a lua_CFunction; the list reaches
  // it through the context pointer.
  auto run = [](lua_State* L) -> int {
    auto* c = static_cast<Ctx*>(lua_touserdata(L, 1));
    EXPECT_TRUE(ToLValue(L, *c->v).ok());
    EXPECT_TRUE(ToLValue(L, *c->v).ok());
    // Raw equality of tables compares identity, so two conversions of one list must give two
    // distinct tables.
    EXPECT_FALSE(lua_rawequal(L, -1, -2));
    EXPECT_EQ(0, lua_getmetatable(L, -1));
    return 0;
  };
  ASSERT_EQ(0, lua_cpcall(L, run, &ctx));
}

// `levels` tables, each the only element of the one above, round a string;
// every other level is a map or a record.
Any Nested(int levels) {
  // Built from the inside out: level 0 wraps the string in a list, level 1 that list in a map,
  // level 2 the map in a record, and so on. Nested(1000) therefore ends with a list outermost, as
  // 999 % 3 is 0.
  Any v("core");
  for (int i = 0; i < levels; ++i) {
    // (Moved in, not listed in braces: an initializer list would copy.)
    switch (i % 3) {
      case 0: {
        List list;
        list.push_back(std::move(v));
        v = Any(std::move(list));
        break;
      }
      case 1: {
        Map map;
        map.emplace("k", std::move(v));
        v = Any(std::move(map));
        break;
      }
      default: {
        Record record{"R", {}};
        record.fields.push_back(Field{"f", "", std::move(v)});
        v = Any(std::move(record));
      }
    }
  }
  return v;
}

TEST_F(ConvertTest, NestingIsBounded) {
  // At the bound: kMaxDepth tables down to the string.
  testsupport::LuaSnippets lua;
  const Any deepest = Nested(kMaxDepth);
  auto walk = [](lua_State* L) -> int {
    const auto* v = static_cast<const Any*>(lua_touserdata(L, 1));
    EXPECT_TRUE(ToLValue(L, *v).ok());
    int tables = 0;
    // Each round replaces a table by its only element. After lua_next the stack is table, key,
    // element; lua_replace moves the element into the table's slot and the pop drops the key. The
    // stack thus stays flat however deep the walk goes.
    while (lua_istable(L, -1)) {
      ++tables;
      lua_pushnil(L);
      // A nil key asks for the first entry, so the same step works for the index 1 of a list and
      // the string keys of maps and records.
      EXPECT_NE(0, lua_next(L, -2));
      lua_replace(L, -3);
      lua_pop(L, 1);
    }
    EXPECT_EQ(kMaxDepth, tables);
    EXPECT_STREQ("core", lua_tostring(L, -1));
    return 0;
  };
  // The cast only satisfies the void* parameter; the walk reads the value back as const.
  ASSERT_EQ(0, lua_cpcall(lua.get(), walk, const_cast<Any*>(&deepest)));
  // One level more puts the innermost table at depth 1000, the first that NewTable refuses.
  EXPECT_EQ("error: value nested deeper than 1000 tables", Convert(Nested(kMaxDepth + 1)));
  // Far beyond the bound the result is the same, because the recursion stops at the first refused
  // table and never reaches the levels below.
  EXPECT_EQ("error: value nested deeper than 1000 tables", Convert(Nested(3 * kMaxDepth)));
}

}  // namespace
}  // namespace luaconv
