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

// Converts `value`, then either stores it under `key` in the table at the top
// of the stack (raw set) or, for nil, leaves the table unchanged.
util::Status SetField(lua_State* L, const std::string& key, const Any& value) {
  lua_pushlstring(L, key.data(), key.size());
  if (util::Status s = ToLValue(L, value); !s.ok()) {
    lua_pop(L, 1);
    return s;
  }
  if (lua_isnil(L, -1)) {
    lua_pop(L, 2);
  } else {
    lua_rawset(L, -3);
  }
  return util::Status::Ok();
}

util::Status RecordToLTable(lua_State* L, const Record& record) {
  for (const Field& field : record.fields) {
    if (!field.readable) {
      return util::Status::Error(
          fmt::format("cannot read field {} of record {}", field.name, record.type));
    }
  }
  if (!lua_checkstack(L, kSlotsPerTable)) return NoStack();
  lua_createtable(L, 0, static_cast<int>(record.fields.size()));
  for (const Field& field : record.fields) {
    const std::string& key = field.lua.empty() ? field.name : field.lua;
    if (util::Status s = SetField(L, key, field.value); !s.ok()) {
      lua_pop(L, 1);
      return s;
    }
  }
  return util::Status::Ok();
}

}  // namespace

util::Status ToLValue(lua_State* L, const Any& value) {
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
      return arrToLTable(L, value.get<List>());
    case Kind::kMap:
      return mapToLTable(L, value.get<Map>());
    default:
      return structToLTable(L, value);
  }
}

util::Status arrToLTable(lua_State* L, const List& list) {
  if (!lua_checkstack(L, kSlotsPerTable)) return NoStack();
  lua_createtable(L, static_cast<int>(list.size()), 0);
  int n = 0;
  for (const Any& element : list) {
    if (util::Status s = ToLValue(L, element); !s.ok()) {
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

util::Status mapToLTable(lua_State* L, const Map& map) {
  if (!lua_checkstack(L, kSlotsPerTable)) return NoStack();
  lua_createtable(L, 0, static_cast<int>(map.size()));
  for (const auto& [key, value] : map) {
    if (util::Status s = SetField(L, key, value); !s.ok()) {
      lua_pop(L, 1);
      return s;
    }
  }
  return util::Status::Ok();
}

util::Status structToLTable(lua_State* L, const Any& value) {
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
  return RecordToLTable(L, *record);
}

}  // namespace luaconv
