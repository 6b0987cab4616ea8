// JSON configuration files through nlohmann::json (ordered, so maps keep the
// order of the file).
#include <nlohmann/json.hpp>

#include "conf/parse_formats.h"

namespace conf {
namespace {

Value FromJson(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
      return Value();
    case nlohmann::ordered_json::value_t::boolean:
      return Value::Bool(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return Value::Int(j.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value::Int(static_cast<int64_t>(u));
      return Value::Double(static_cast<double>(u));
    }
    case nlohmann::ordered_json::value_t::number_float:
      return Value::Double(j.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return Value::String(j.get<std::string>());
    case nlohmann::ordered_json::value_t::binary:
      return Value();
    case nlohmann::ordered_json::value_t::array: {
      Value::List list;
      for (const auto& e : j) list.push_back(FromJson(e));
      return Value::MakeList(std::move(list));
    }
    case nlohmann::ordered_json::value_t::object: {
      Value::Map map;
      for (const auto& [k, e] : j.items()) map.emplace_back(k, FromJson(e));
      return Value::MakeMap(std::move(map));
    }
  }
  return Value();
}

}  // namespace

util::Result<Value> ParseJson(std::string_view text) {
  nlohmann::ordered_json j;
  bool too_deep = false;
  // Nesting is bounded so that turning the document into values (recursive)
  // cannot exhaust the stack; deeper input is refused as malformed.
  auto limit = [&too_deep](int depth, nlohmann::ordered_json::parse_event_t,
                           nlohmann::ordered_json&) {
    if (depth > kMaxNestingDepth) too_deep = true;
    return !too_deep;
  };
  try {
    j = nlohmann::ordered_json::parse(text.begin(), text.end(), limit);
  } catch (const nlohmann::json::exception& e) {
    // The parser ends its message with what it last read ("; last read:
    // '<text>'"), which can be part of a password: the position is enough.
    std::string what = e.what();
    if (size_t quoted = what.find("; last read:"); quoted != std::string::npos) {
      what.resize(quoted);
    }
    return util::Result<Value>::Error(what);
  }
  if (too_deep) {
    return util::Result<Value>::Error("json: nested more than " + std::to_string(kMaxNestingDepth) +
                                      " levels deep");
  }
  if (!j.is_object()) {
    return util::Result<Value>::Error(std::string("json: the top level is a ") + j.type_name() +
                                      ", not an object");
  }
  return FromJson(j);
}

}  // namespace conf
