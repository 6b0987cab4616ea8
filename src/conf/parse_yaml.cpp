// YAML configuration files through yaml-cpp. Quoted scalars are text; plain
// scalars are resolved to their YAML 1.2 core type.
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "conf/config_convert.h"
#include "conf/parse_formats.h"
#include "fmt/format.h"

namespace conf {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

util::Result<Value> FromYaml(const YAML::Node& node, const std::string& where) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::String(node.Scalar());
      if (tag == "?" || tag.rfind("tag:yaml.org,2002:", 0) == 0) {
        return ResolveYamlPlain(node.Scalar());
      }
      return Value::String(node.Scalar());  // a local tag: keep the text
    }
    case YAML::NodeType::Sequence: {
      Value::List list;
      for (size_t i = 0; i < node.size(); ++i) {
        auto e = FromYaml(node[i], fmt::format("{}[{}]", where, i));
        if (!e.ok()) return e;
        list.push_back(std::move(e).value());
      }
      return Value::MakeList(std::move(list));
    }
    case YAML::NodeType::Map: {
      Value::Map map;
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) {
          return util::Result<Value>::Error(
              fmt::format("yaml: line {}: a mapping key in {} is not a scalar",
                          kv.first.Mark().line + 1, where.empty() ? "the top level" : where));
        }
        std::string key = kv.first.Scalar();
        auto e = FromYaml(kv.second, where.empty() ? key : where + "." + key);
        if (!e.ok()) return e;
        map.emplace_back(std::move(key), std::move(e).value());
      }
      return Value::MakeMap(std::move(map));
    }
  }
  return Value();
}

}  // namespace

Value ResolveYamlPlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  char first = s[0];
  if (IsDigit(first) || first == '-' || first == '+' || first == '.') {
    auto i = ParseInteger(s);
    if (i.ok()) return Value::Int(i.value());
    if (LooksLikeFloat(s)) return Value::Double(std::strtod(s.c_str(), nullptr));
    std::string_view rest = s;
    bool negative = false;
    if (first == '-' || first == '+') {
      negative = first == '-';
      rest.remove_prefix(1);
    }
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
      double inf = std::numeric_limits<double>::infinity();
      return Value::Double(negative ? -inf : inf);
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
      return Value::Double(std::numeric_limits<double>::quiet_NaN());
    }
  }
  return Value::String(s);
}

util::Result<Value> ParseYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
    if (root.IsNull() || !root.IsDefined()) return Value::MakeMap({});
    if (!root.IsMap()) {
      return util::Result<Value>::Error("yaml: the top level is not a mapping of keys to values");
    }
    return FromYaml(root, "");
  } catch (const YAML::Exception& e) {
    return util::Result<Value>::Error(e.what());
  }
}

}  // namespace conf
