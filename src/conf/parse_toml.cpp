// TOML configuration files through toml++ (header-only build in this one
// translation unit).
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <sstream>

#include "conf/parse_formats.h"
#include "fmt/format.h"

namespace conf {
namespace {

template <typename T>
std::string StreamText(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

Value FromToml(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    Value::Map map;
    for (const auto& [k, e] : *t) map.emplace_back(std::string(k.str()), FromToml(e));
    return Value::MakeMap(std::move(map));
  }
  if (const auto* a = node.as_array()) {
    Value::List list;
    for (const auto& e : *a) list.push_back(FromToml(e));
    return Value::MakeList(std::move(list));
  }
  if (const auto* s = node.as_string()) return Value::String(s->get());
  if (const auto* i = node.as_integer()) return Value::Int(i->get());
  if (const auto* f = node.as_floating_point()) return Value::Double(f->get());
  if (const auto* b = node.as_boolean()) return Value::Bool(b->get());
  if (const auto* d = node.as_date()) return Value::String(StreamText(d->get()));
  if (const auto* tm = node.as_time()) return Value::String(StreamText(tm->get()));
  if (const auto* dt = node.as_date_time()) return Value::String(StreamText(dt->get()));
  return Value();
}

}  // namespace

util::Result<Value> ParseToml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return FromToml(table);
  } catch (const toml::parse_error& e) {
    return util::Result<Value>::Error(fmt::format("toml: line {} column {}: {}",
                                                  e.source().begin.line, e.source().begin.column,
                                                  e.description()));
  }
}

}  // namespace conf
