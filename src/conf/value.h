// Value: one node of a parsed configuration source (a file of any of the
// supported formats, an environment variable, a flag or a default).
// Maps keep their entries in source order with the keys as written; lookups
// through Find ignore letter case.
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/text.h"

namespace conf {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<std::string, Value>>;

  Value() = default;  // null
  static Value Bool(bool b) { return Value(Data(b)); }
  static Value Int(int64_t i) { return Value(Data(i)); }
  static Value Double(double d) { return Value(Data(d)); }
  static Value String(std::string s) { return Value(Data(std::move(s))); }
  static Value MakeList(List l) { return Value(Data(std::move(l))); }
  static Value MakeMap(Map m) { return Value(Data(std::move(m))); }

  bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_int() const { return std::holds_alternative<int64_t>(data_); }
  bool is_double() const { return std::holds_alternative<double>(data_); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_list() const { return std::holds_alternative<List>(data_); }
  bool is_map() const { return std::holds_alternative<Map>(data_); }

  // REQUIRES: the matching is_*().
  bool as_bool() const { return std::get<bool>(data_); }
  int64_t as_int() const { return std::get<int64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const List& as_list() const { return std::get<List>(data_); }
  List& as_list() { return std::get<List>(data_); }
  const Map& as_map() const { return std::get<Map>(data_); }
  Map& as_map() { return std::get<Map>(data_); }

  // The entry of a map whose key equals `key` ignoring ASCII case; nullptr when
  // absent or when this is not a map.
  const Value* Find(std::string_view key) const {
    if (!is_map()) return nullptr;
    for (const auto& [k, v] : as_map()) {
      if (util::EqualsIgnoreCase(k, key)) return &v;
    }
    return nullptr;
  }

 private:
  using Data = std::variant<std::monostate, bool, int64_t, double, std::string, List, Map>;
  explicit Value(Data d) : data_(std::move(d)) {}
  Data data_;
};

}  // namespace conf
