// YAML configuration files through yaml-cpp. Quoted scalars are text; plain
// scalars are resolved to their YAML 1.2 core type.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "conf/config_convert.h"
#include "conf/parse_formats.h"
#include "fmt/format.h"

namespace conf {
namespace {

// Loads YAML text into a node graph and converts it depth first into configuration values. The
// converter carries three things down the walk: the path text used in messages, the stack of open
// containers that reveals depth and cycles, and a running cost that limits alias expansion. Plain
// scalars are matched against the null, boolean and number spellings, and what matches none stays
// text. The first error ends the whole conversion.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view s) {
  // Accepts "1.", ".5" and "-2e-3"; refuses ".", "1e" and "1.2.3".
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
  // Leftover characters mean it is no number: "1.2.3" stops at the second dot, index 3 of 5.
  return i == s.size();
}

// Turns a yaml-cpp node graph into values. yaml-cpp keeps an alias as a
// second reference to its anchored node, so the graph may share nodes (each
// use is expanded here, within a budget) and may even hold a cycle (refused).
class Converter {
 public:
  explicit Converter(size_t budget) : budget_(budget) {}

  util::Result<Value> Convert(const YAML::Node& node, const std::string& where) {
    // The stack holds the containers above this node, so a value under exactly kMaxNestingDepth of
    // them passes and one more is refused.
    if (path_.size() > static_cast<size_t>(kMaxNestingDepth)) {
      return Error(node, fmt::format("{} is nested more than {} levels deep", Where(where),
                                     kMaxNestingDepth));
    }
    // Compares node identity, not content, and only with containers still open, so an anchor used
    // twice by siblings is no cycle.
    for (const YAML::Node& open : path_) {
      if (open.is(node)) {
        return Error(node,
                     fmt::format("an alias in {} refers to a node that contains it", Where(where)));
      }
    }
    // Charged on every visit and before the text is copied, so an alias pays again for all it
    // repeats; the scalar lol costs 16 + 3 = 19.
    if (!Spend(kNodeCost + (node.IsScalar() ? node.Scalar().size() : 0))) {
      return Error(node, fmt::format("aliases expand the document beyond {} bytes", budget_));
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        // yaml-cpp tags quoted scalars "!", which keeps "123" in quotes a string.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::String(node.Scalar());
        // An explicit core tag other than str is not enforced: the text is resolved like a plain
        // scalar, so !!int abc stays the string abc.
        if (tag == "?" || tag.rfind("tag:yaml.org,2002:", 0) == 0) {
          return ResolveYamlPlain(node.Scalar());
        }
        return Value::String(node.Scalar());  // a local tag: keep the text
      }
      case YAML::NodeType::Sequence: {
        path_.push_back(node);
        Value::List list;
        for (size_t i = 0; i < node.size(); ++i) {
          auto e = Convert(node[i], fmt::format("{}[{}]", where, i));
          // Leaves path_ unpopped, which is harmless because the error ends the use of this
          // converter.
          if (!e.ok()) return e;
          list.push_back(std::move(e).value());
        }
        // Must follow the children: a node left on the stack would make a later alias to it look
        // like a cycle.
        path_.pop_back();
        return Value::MakeList(std::move(list));
      }
      case YAML::NodeType::Map: {
        path_.push_back(node);
        Value::Map map;
        for (const auto& kv : node) {
          if (!kv.first.IsScalar()) {
            return util::Result<Value>::Error(
                fmt::format("yaml: line {}: a mapping key in {} is not a scalar",
                            kv.first.Mark().line + 1, Where(where)));
          }
          // Keys keep their raw text, so true or 1 as a key is not resolved.
          std::string key = kv.first.Scalar();
          if (!Spend(key.size())) {
            return Error(node, fmt::format("aliases expand the document beyond {} bytes", budget_));
          }
          auto e = Convert(kv.second, where.empty() ? key : where + "." + key);
          if (!e.ok()) return e;
          map.emplace_back(std::move(key), std::move(e).value());
        }
        path_.pop_back();
        return Value::MakeMap(std::move(map));
      }
    }
    return Value();
  }

 private:
  // A flat charge per node makes empty lists and nulls count too.
  static constexpr size_t kNodeCost = 16;

  static std::string Where(const std::string& where) {
    return where.empty() ? "the top level" : where;
  }

  static util::Result<Value> Error(const YAML::Node& node, const std::string& what) {
    return util::Result<Value>::Error(fmt::format("yaml: line {}: {}", node.Mark().line + 1, what));
  }

  bool Spend(size_t n) {
    // Compares with what is left, as spent_ never exceeds budget_ and the subtraction cannot wrap,
    // while a sum could.
    if (n > budget_ - spent_) return false;
    spent_ += n;
    return true;
  }

  std::vector<YAML::Node> path_;  // the sequences and maps being converted
  const size_t budget_;
  size_t spent_ = 0;
};

}  // namespace

Value ResolveYamlPlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  char first = s[0];
  if (IsDigit(first) || first == '-' || first == '+' || first == '.') {
    // Integers go first because LooksLikeFloat also accepts "12"; digits that ParseInteger refuses
    // become a double.
    auto i = ParseInteger(s);
    if (i.ok()) return Value::Int(i.value());
    // The check comes first because strtod alone would also take hexadecimal forms or a mere
    // numeric prefix.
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
    // Tests the whole text, so a signed .nan remains a string.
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
    // An empty text is a valid configuration without settings.
    if (root.IsNull() || !root.IsDefined()) return Value::MakeMap({});
    if (!root.IsMap()) {
      return util::Result<Value>::Error("yaml: the top level is not a mapping of keys to values");
    }
    // The budget grows with the text, so a large file is allowed more. Converting inside the try
    // also catches what yaml-cpp throws during the walk.
    return Converter(std::max(kMaxYamlExpansion, 16 * text.size())).Convert(root, "");
  } catch (const YAML::Exception& e) {
    return util::Result<Value>::Error(e.what());
  }
}

}  // namespace conf
