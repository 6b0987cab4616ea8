/*
 * Turns an Any into a Lua value by mutual recursion. Value pushes scalars itself and hands lists,
 * maps and everything else to ListTable, MapTable and RecordTable, which call back into Value for
 * their elements with `depth` one higher. The four public functions are entries into this
 * recursion at depth 0. Each step pushes one value or, on failure, nothing, so a caller that sees
 * an error pops just what it pushed itself and the stack unwinds level by level.
 */
#include "luaconv/convert.h"

#include <fmt/format.h>

#include <lua.hpp>
#include <string>

namespace luaconv {
namespace {

// A table, plus a key and a value being stored into it.
constexpr int kSlotsPerTable = 3;

util::Status NoStack() {
  return util::Status::Error("Lua stack overflow while converting a value");
}

util::Status TooDeep() {
  return util::Status::Error(fmt::format("value nested deeper than {} tables", kMaxDepth));
}

// The converters below take `depth`: the number of tables above the value.
util::Status Value(lua_State* L, const Any& value, int depth);
util::Status ListTable(lua_State* L, const List& list, int depth);
util::Status MapTable(lua_State* L, const Map& map, int depth);
util::Status RecordTable(lua_State* L, const Any& value, int depth);

// Makes a new table for a value `depth` tables down, with room to fill it.
util::Status NewTable(lua_State* L, int depth, int array_size, int map_size) {
  // Depths 0 to 999 may hold a table, which makes kMaxDepth nested tables. Scalars skip this test,
  // so a string inside the thousandth table still converts.
  if (depth >= kMaxDepth) return TooDeep();
  if (!lua_checkstack(L, kSlotsPerTable)) return NoStack();
  lua_createtable(L, array_size, map_size);
  return util::Status::Ok();
}

// Converts `value`, then either stores it under `key` in the table at the top
// of the stack (raw set) or, for nil, leaves the table unchanged.
util::Status SetField(lua_State* L, const std::string& key, const Any& value, int depth) {
  lua_pushlstring(L, key.data(), key.size());
  // A failed Value has pushed nothing, so the key alone is popped here; the table is left for the
  // caller that made it.
  if (util::Status s = Value(L, value, depth); !s.ok()) {
    lua_pop(L, 1);
    return s;
  }
  // Nil is tested before storing because a raw set of nil would erase a value that an earlier
  // field stored under the same key.
  if (lua_isnil(L, -1)) {
    lua_pop(L, 2);
  } else {
    lua_rawset(L, -3);
  }
  return util::Status::Ok();
}

util::Status Value(lua_State* L, const Any& value, int depth) {
  if (!lua_checkstack(L, 1)) return NoStack();
  switch (value.kind()) {
    case Kind::kBool:
      lua_pushboolean(L, value.get<bool>() ? 1 : 0);
      return util::Status::Ok();
    case Kind::kInt32:
      lua_pushnumber(L, static_cast<lua_Number>(value.get<int32_t>()));
      return util::Status::Ok();
    case Kind::kInt64:
      lua_pushnumber(L, static_cast<lua_Number>(value.get<int64_t>()));
      return util::Status::Ok();
    case Kind::kUint32:
      lua_pushnumber(L, static_cast<lua_Number>(value.get<uint32_t>()));
      return util::Status::Ok();
    case Kind::kUint64:
      // Cast straight from the unsigned type: 2^64-1 becomes about 1.8e19, where a detour through
      // a signed 64-bit integer would make it -1.
      lua_pushnumber(L, static_cast<lua_Number>(value.get<uint64_t>()));
      return util::Status::Ok();
    case Kind::kFloat32:
      lua_pushnumber(L, static_cast<lua_Number>(value.get<float>()));
      return util::Status::Ok();
    case Kind::kFloat64:
      lua_pushnumber(L, value.get<double>());
      return util::Status::Ok();
    case Kind::kString: {
      const std::string& s = value.get<std::string>();
      lua_pushlstring(L, s.data(), s.size());
      return util::Status::Ok();
    }
    case Kind::kList:
      return ListTable(L, value.get<List>(), depth);
    case Kind::kMap:
      return MapTable(L, value.get<Map>(), depth);
    // Kinds without a case of their own, such as int8 or a list of strings, also land here and
    // come out as nil.
    default:
      return RecordTable(L, value, depth);
  }
}

util::Status ListTable(lua_State* L, const List& list, int depth) {
  if (util::Status s = NewTable(L, depth, static_cast<int>(list.size()), 0); !s.ok()) return s;
  // Counts stored elements, not visited ones: for 1, nil, "x" it ends at 2, with "x" at index 2,
  // so the array has no holes.
  int n = 0;
  for (const Any& element : list) {
    if (util::Status s = Value(L, element, depth + 1); !s.ok()) {
      lua_pop(L, 1);
      return s;
    }
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
    } else {
      lua_rawseti(L, -2, ++n);
    }
  }
  return util::Status::Ok();
}

util::Status MapTable(lua_State* L, const Map& map, int depth) {
  if (util::Status s = NewTable(L, depth, 0, static_cast<int>(map.size())); !s.ok()) return s;
  for (const auto& [key, value] : map) {
    if (util::Status s = SetField(L, key, value, depth + 1); !s.ok()) {
      lua_pop(L, 1);
      return s;
    }
  }
  return util::Status::Ok();
}

util::Status RecordTable(lua_State* L, const Any& value, int depth) {
  // Needed although Value has checked too, because structToLTable comes here directly and the nil
  // below takes a slot.
  if (!lua_checkstack(L, 1)) return NoStack();
  const Any* target = &value;
  if (const Ref* ref = value.get_if<Ref>()) {
    target = ref->get();  // followed once only
  }
  const Record* record = target != nullptr ? target->get_if<Record>() : nullptr;
  if (record == nullptr) {
    lua_pushnil(L);
    return util::Status::Ok();
  }
  // All fields are checked before the table is made, so an unreadable last field fails the record
  // before its first field is converted, and there is no table to pop.
  for (const Field& field : record->fields) {
    if (!field.readable) {
      return util::Status::Error(
          fmt::format("cannot read field {} of record {}", field.name, record->type));
    }
  }
  const int fields = static_cast<int>(record->fields.size());
  if (util::Status s = NewTable(L, depth, 0, fields); !s.ok()) return s;
  for (const Field& field : record->fields) {
    const std::string& key = field.lua.empty() ? field.name : field.lua;
    if (util::Status s = SetField(L, key, field.value, depth + 1); !s.ok()) {
      lua_pop(L, 1);
      return s;
    }
  }
  return util::Status::Ok();
}

}  // namespace

util::Status ToLValue(lua_State* L, const Any& value) { return Value(L, value, 0); }

util::Status arrToLTable(lua_State* L, const List& list) { return ListTable(L, list, 0); }

util::Status mapToLTable(lua_State* L, const Map& map) { return MapTable(L, map, 0); }

util::Status structToLTable(lua_State* L, const Any& value) { return RecordTable(L, value, 0); }

}  // namespace luaconv
