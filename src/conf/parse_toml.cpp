// TOML configuration files through toml++ (header-only build in this one
// translation unit).
#define TOML_HEADER_ONLY 1
// toml++ states some expectations of its parser as assertions that hostile
// text breaks (a control character inside a time), and reports that text as a
// parse error right after them. Builds with assertions would end the process
// there instead, so toml++'s own assertions are off in every build.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

#include <sstream>
#include <vector>

#include "conf/parse_formats.h"
#include "fmt/format.h"

namespace conf {
namespace {

// The checks made before toml++ sees a text.
//
// Nesting: toml++ builds and walks its tables recursively, so the nesting that
// a text asks for is measured first. A value's depth is the number of tables
// and arrays above it: the parts of its table header ([[...]] adds one for the
// array), the parts of its dotted key, and the arrays and inline tables around
// it.
//
// Characters outside ASCII: toml++ 3.3 asks whether such a character is
// white space at some places, and its answer for U+00A1 to U+0499 and U+FC06
// to U+FEFE is undefined behaviour. Those places are outside strings and
// comments (where TOML allows no such character anyway), inside quoted keys,
// and right after a backslash in a multi-line basic string; there any
// character outside ASCII is refused.
//
// The scan follows TOML's lexical structure (comments, strings, keys, values)
// only as far as it must; whatever else it does not understand it skips, and
// toml++ reports it.
class PreScan {
 public:
  explicit PreScan(std::string_view s) : s_(s) {}

  // "line N: what" for the first problem; empty when there is none.
  std::string FirstProblem(int limit) {
    enum class Expect { kKey, kValue, kAfter };
    Expect expect = Expect::kKey;
    int table_depth = 0;  // of the table the last header opened
    int value_depth = 0;  // of the value expected next
    auto too_deep = [&] { return Problem(fmt::format("nested more than {} levels deep", limit)); };
    while (i_ < s_.size() && problem_.empty()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
        if (open_.empty()) expect = Expect::kKey;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
        continue;
      }
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (!IsAscii(c)) return Problem("a character outside ASCII outside a string");
      switch (expect) {
        case Expect::kKey:
          if (open_.empty() && c == '[') {
            ++i_;
            const bool array = i_ < s_.size() && s_[i_] == '[';
            if (array) ++i_;
            table_depth = Key() + (array ? 1 : 0);
            if (table_depth > limit) return too_deep();
            expect = Expect::kAfter;
          } else if (!open_.empty() && !open_.back().array && c == '}') {
            ++i_;  // an empty inline table
            open_.pop_back();
            expect = Expect::kAfter;
          } else if (IsBare(c) || c == '"' || c == '\'') {
            value_depth = (open_.empty() ? table_depth : open_.back().depth) + Key();
            if (value_depth > limit) return too_deep();
            expect = Expect::kValue;
          } else {
            ++i_;  // "=" after a key, or malformed
          }
          break;
        case Expect::kValue:
          if (c == '{' || c == '[') {
            ++i_;
            open_.push_back({c == '[', value_depth});
            if (c == '[') {
              value_depth = open_.back().depth + 1;
              if (value_depth > limit) return too_deep();
            }
            expect = c == '[' ? Expect::kValue : Expect::kKey;
          } else if (c == ']' && !open_.empty() && open_.back().array) {
            ++i_;  // an empty array, or a trailing comma
            open_.pop_back();
            expect = Expect::kAfter;
          } else if (c == '"' || c == '\'') {
            String(false);
            expect = Expect::kAfter;
          } else if (c == '=') {
            ++i_;
          } else {
            while (i_ < s_.size() &&
                   std::string_view(",]}\n#").find(s_[i_]) == std::string_view::npos) {
              if (!IsAscii(s_[i_])) return Problem("a character outside ASCII outside a string");
              ++i_;
            }
            expect = Expect::kAfter;
          }
          break;
        case Expect::kAfter:
          ++i_;
          if (open_.empty()) break;  // the rest of the line
          if (c == ',') {
            expect = open_.back().array ? Expect::kValue : Expect::kKey;
            value_depth = open_.back().depth + 1;
          } else if ((c == ']' && open_.back().array) || (c == '}' && !open_.back().array)) {
            open_.pop_back();
          }
          break;
      }
    }
    return problem_;
  }

 private:
  struct Open {
    bool array;  // else an inline table
    int depth;   // of the array or table itself
  };

  static bool IsAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }
  static bool IsBare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }

  std::string Problem(std::string_view what) {
    if (problem_.empty()) problem_ = fmt::format("line {}: {}", line_, what);
    return problem_;
  }

  // Skips a (dotted) key and returns its number of parts.
  int Key() {
    int parts = 0;
    for (;;) {
      while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
      if (i_ >= s_.size()) break;
      if (s_[i_] == '"' || s_[i_] == '\'') {
        String(true);
      } else if (IsBare(s_[i_])) {
        while (i_ < s_.size() && IsBare(s_[i_])) ++i_;
      } else {
        break;
      }
      ++parts;
      while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
      if (i_ >= s_.size() || s_[i_] != '.') break;
      ++i_;
    }
    return parts;
  }

  bool Triple(char q) const {
    return i_ + 2 < s_.size() && s_[i_] == q && s_[i_ + 1] == q && s_[i_ + 2] == q;
  }

  // Skips a string of any of the four kinds (a part of a key when `key`);
  // stops before the end of the line of an unterminated one-line string.
  void String(bool key) {
    const char q = s_[i_];
    if (Triple(q)) {
      i_ += 3;
      while (i_ < s_.size()) {
        if (q == '"' && s_[i_] == '\\') {
          // What follows a backslash, past white space and line ends, must
          // be ASCII.
          size_t next = i_ + 1;
          while (next < s_.size() &&
                 std::string_view(" \t\r\n").find(s_[next]) != std::string_view::npos) {
            next++;
          }
          if (next < s_.size() && !IsAscii(s_[next])) {
            Problem("a character outside ASCII after a backslash in a multi-line string");
            return;
          }
          if (i_ + 1 < s_.size()) ++i_;  // the escaped character is skipped below
        } else if (Triple(q)) {
          i_ += 3;
          // Up to two quotes of the content may stand right before the end.
          for (int extra = 0; extra < 2 && i_ < s_.size() && s_[i_] == q; ++extra) ++i_;
          return;
        }
        if (s_[i_] == '\n') ++line_;
        ++i_;
      }
      return;
    }
    ++i_;
    while (i_ < s_.size() && s_[i_] != q && s_[i_] != '\n') {
      if (key && !IsAscii(s_[i_])) {
        Problem("a character outside ASCII in a quoted key");
        return;
      }
      if (q == '"' && s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] != '\n') ++i_;
      ++i_;
    }
    if (i_ < s_.size() && s_[i_] == q) ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t line_ = 1;
  std::vector<Open> open_;
  std::string problem_;
};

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
  if (std::string problem = PreScan(text).FirstProblem(kMaxNestingDepth); !problem.empty()) {
    return util::Result<Value>::Error("toml: " + problem);
  }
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
