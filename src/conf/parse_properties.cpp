// The key = value properties format (extensions properties, props, prop).
//
// One entry per logical line: the key ends at the first unescaped "=", ":" or
// blank; the value is the rest of the line after that separator and the
// blanks around it, without trailing blanks. Lines starting with "#" or "!" are
// comments; a line ending in an odd number of backslashes continues on the
// next one (whose leading blanks are skipped). Escapes: \t \n \r \f \uXXXX, and
// a backslash before any other character keeps that character. A later entry
// replaces an earlier one. Keys with dots make nested maps
// ("LogConfig.Filename = x" is the Filename of the LogConfig section), at most
// kMaxNestingDepth deep.
#include <algorithm>
#include <vector>

#include "conf/parse_formats.h"
#include "fmt/format.h"
#include "util/text.h"

namespace conf {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }



struct LogicalLine {
  std::string text;
  size_t number;  // first physical line, from 1
};

std::vector<LogicalLine> LogicalLines(std::string_view text) {
  std::vector<LogicalLine> lines;
  std::string current;
  bool continuing = false;
  size_t line_no = 0, start_no = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view physical = text.substr(pos, end - pos);
    ++line_no;
    if (continuing) {
      size_t skip = 0;
      while (skip < physical.size() && IsBlank(physical[skip])) ++skip;
      physical.remove_prefix(skip);
    } else {
      start_no = line_no;
      size_t skip = 0;
      while (skip < physical.size() && IsBlank(physical[skip])) ++skip;
      std::string_view rest = physical.substr(skip);
      if (rest.empty() || rest[0] == '#' || rest[0] == '!') physical = {};
    }
    size_t backslashes = 0;
    while (backslashes < physical.size() && physical[physical.size() - 1 - backslashes] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 1) {
      current.append(physical.substr(0, physical.size() - 1));
      continuing = true;
    } else {
      current.append(physical);
      continuing = false;
      if (!current.empty()) lines.push_back({std::move(current), start_no});
      current.clear();
    }
    if (end == text.size()) break;
    pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  if (!current.empty()) lines.push_back({std::move(current), start_no});
  return lines;
}

// Reads one escaped or plain character at `*i` into `out`. Returns false on a
// malformed \u escape.
bool ReadChar(std::string_view s, size_t* i, std::string* out, bool* escaped) {
  *escaped = false;
  if (s[*i] != '\\' || *i + 1 >= s.size()) {
    *out += s[(*i)++];
    return true;
  }
  *escaped = true;
  char c = s[*i + 1];
  *i += 2;
  switch (c) {
    case 't':
      *out += '\t';
      return true;
    case 'n':
      *out += '\n';
      return true;
    case 'r':
      *out += '\r';
      return true;
    case 'f':
      *out += '\f';
      return true;
    case 'u': {
      if (*i + 4 > s.size()) return false;
      uint32_t cp = 0;
      for (int k = 0; k < 4; ++k) {
        char h = s[*i + k];
        const int d = util::HexValue(h);
        if (d < 0) return false;
        cp = cp * 16 + static_cast<uint32_t>(d);
      }
      *i += 4;
      if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
      util::AppendUtf8(out, cp);
      return true;
    }
    default:
      *out += c;
      return true;
  }
}

void SetPath(Value::Map* root, const std::string& key, Value value) {
  Value::Map* map = root;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    std::string part = key.substr(start, dot == std::string::npos ? dot : dot - start);
    Value* slot = nullptr;
    for (auto& [k, v] : *map) {
      if (util::EqualsIgnoreCase(k, part)) slot = &v;
    }
    if (dot == std::string::npos) {
      if (slot) {
        *slot = std::move(value);
      } else {
        map->emplace_back(std::move(part), std::move(value));
      }
      return;
    }
    if (!slot) {
      map->emplace_back(std::move(part), Value::MakeMap({}));
      slot = &map->back().second;
    } else if (!slot->is_map()) {
      *slot = Value::MakeMap({});
    }
    map = &slot->as_map();
    start = dot + 1;
  }
}

}  // namespace

util::Result<Value> ParseProperties(std::string_view text) {
  Value::Map root;
  for (const LogicalLine& line : LogicalLines(text)) {
    const std::string& s = line.text;
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    std::string key;
    bool escaped = false;
    auto bad_escape = [&] {
      return util::Result<Value>::Error(
          fmt::format("properties: line {}: malformed \\u escape", line.number));
    };
    while (i < s.size() && !(s[i] == '=' || s[i] == ':' || IsBlank(s[i]))) {
      if (!ReadChar(s, &i, &key, &escaped)) return bad_escape();
    }
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i < s.size() && (s[i] == '=' || s[i] == ':')) ++i;
    while (i < s.size() && IsBlank(s[i])) ++i;
    std::string value;
    size_t keep = 0;  // length of the value up to its last non-blank character
    while (i < s.size()) {
      if (!ReadChar(s, &i, &value, &escaped)) return bad_escape();
      if (escaped || !IsBlank(value.back())) keep = value.size();
    }
    value.resize(keep);
    if (key.empty()) {
      return util::Result<Value>::Error(fmt::format("properties: line {}: empty key", line.number));
    }
    if (std::count(key.begin(), key.end(), '.') >= kMaxNestingDepth) {
      return util::Result<Value>::Error(fmt::format(
          "properties: line {}: key nested more than {} levels deep", line.number, kMaxNestingDepth));
    }
    SetPath(&root, key, Value::String(std::move(value)));
  }
  return Value::MakeMap(std::move(root));
}

}  // namespace conf
