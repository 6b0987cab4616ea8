// HCL configuration files: a small parser of our own for the part of HCL that
// configuration files use.
//
//   Filename = "x"              attribute (string, number, true/false, list,
//                               object "{ ... }", heredoc "<<EOF ... EOF")
//   LogConfig { Format = "json" }          block: a nested map
//   Servers { URL = "a" }  Servers { ... } a repeated block: a list of maps
//   Servers "one" { ... }                  labels: nested maps named by them
//   # comment   // comment   /* comment */
//
// Items may be separated by newlines or commas. A repeated attribute replaces
// the earlier one.
#include <cstdlib>
#include <vector>

#include "conf/config_convert.h"
#include "conf/parse_formats.h"
#include "fmt/format.h"
#include "util/text.h"

namespace conf {
namespace {

enum class Tok {
  kEnd,
  kIdent,
  kString,
  kNumber,
  kBool,
  kEquals,
  kLBrace,
  kRBrace,
  kLBracket,
  kRBracket,
  kComma
};

// One lexical unit. The line is noted before the token's text is read, so an error about a heredoc
// names the line on which it starts.
struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // identifier, decoded string, number text; "true"/"false"
  size_t line = 0;
};

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// A dot is part of an identifier, so a.b = 1 defines one key "a.b" and no nested map. Heredoc
// markers use the same characters.
bool IsIdentChar(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
// Letters and signs are included so that 0x1f or 1e-3 is read as one token. It also makes 1x a
// single token, which the parser then refuses as a malformed number.
bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '_' || c == '+' || c == '-';
}


// Turns the text into tokens, one for each call of Next. It only views the text, which must
// outlive it. i_ is the next unread character and line_ is the line of that character, counted
// from 1, so whatever moves i_ past a newline must also raise line_.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  // Reads the next token into `tok`; returns an error text on bad input.
  std::string Next(Token* tok) {
    std::string err = SkipSpaceAndComments();
    if (!err.empty()) return err;
    tok->line = line_;
    tok->text.clear();
    if (i_ >= s_.size()) {
      tok->kind = Tok::kEnd;
      return "";
    }
    char c = s_[i_];
    switch (c) {
      case '=':
        ++i_;
        tok->kind = Tok::kEquals;
        return "";
      case '{':
        ++i_;
        tok->kind = Tok::kLBrace;
        return "";
      case '}':
        ++i_;
        tok->kind = Tok::kRBrace;
        return "";
      case '[':
        ++i_;
        tok->kind = Tok::kLBracket;
        return "";
      case ']':
        ++i_;
        tok->kind = Tok::kRBracket;
        return "";
      case ',':
        ++i_;
        tok->kind = Tok::kComma;
        return "";
      case '"':
        tok->kind = Tok::kString;
        return ReadString(&tok->text);
      default:
        break;
    }
    // A single "<" matches nothing below and ends as an unexpected character.
    if (c == '<' && s_.substr(i_, 2) == "<<") {
      tok->kind = Tok::kString;
      return ReadHeredoc(&tok->text);
    }
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
      size_t start = i_;
      while (i_ < s_.size() && IsNumberChar(s_[i_])) ++i_;
      tok->kind = Tok::kNumber;
      tok->text = std::string(s_.substr(start, i_ - start));
      return "";
    }
    if (IsIdentStart(c)) {
      size_t start = i_;
      while (i_ < s_.size() && IsIdentChar(s_[i_])) ++i_;
      tok->text = std::string(s_.substr(start, i_ - start));
      // Only these exact spellings are booleans. They can't serve as bare keys, and "True" is an
      // ordinary identifier.
      tok->kind = (tok->text == "true" || tok->text == "false") ? Tok::kBool : Tok::kIdent;
      return "";
    }
    return fmt::format("line {}: unexpected character {}", line_, util::Quote(std::string(1, c)));
  }

 private:
  std::string SkipSpaceAndComments() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '#' || (c == '/' && s_.substr(i_, 2) == "//")) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && s_.substr(i_, 2) == "/*") {
        size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) return fmt::format("line {}: unclosed comment", line_);
        // Newlines inside the comment must be counted, or later errors would name too low a line.
        for (size_t k = i_; k < end; ++k) line_ += s_[k] == '\n';
        i_ = end + 2;
      } else {
        break;
      }
    }
    return "";
  }

  // Appends the decoded text to `out`, which Next has cleared. Reading stops at the closing quote;
  // a raw newline or the end of the text before it is an error.
  std::string ReadString(std::string* out) {
    size_t start_line = line_;
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return "";
      if (c == '\n') break;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (i_ >= s_.size()) break;
      char e = s_[i_++];
      switch (e) {
        case 'n':
          *out += '\n';
          break;
        case 't':
          *out += '\t';
          break;
        case 'r':
          *out += '\r';
          break;
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          // Checked before the loop, so that reading n digits can't run past the end of the text.
          if (i_ + n > s_.size()) return fmt::format("line {}: bad escape", line_);
          uint32_t cp = 0;
          for (size_t k = 0; k < n; ++k) {
            char h = s_[i_ + k];
            int d = util::HexValue(h);
            if (d < 0) return fmt::format("line {}: bad escape", line_);
            cp = cp * 16 + static_cast<uint32_t>(d);
          }
          i_ += n;
          util::AppendUtf8(out, cp);
          break;
        }
        default:
          // Any other escape is refused instead of being kept as written.
          return fmt::format("line {}: unknown escape \\{}", line_, e);
      }
    }
    return fmt::format("line {}: unterminated string", start_line);
  }

  // <<ID or <<-ID, then the lines up to one holding only ID (blanks allowed
  // around it); with "-" the common leading blanks are kept as written.
  std::string ReadHeredoc(std::string* out) {
    size_t start_line = line_;
    i_ += 2;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    size_t id_start = i_;
    while (i_ < s_.size() && IsIdentChar(s_[i_])) ++i_;
    std::string_view id = s_.substr(id_start, i_ - id_start);
    // The newline must follow the marker directly; other text on that line is an error.
    if (id.empty() || i_ >= s_.size() || s_[i_] != '\n') {
      return fmt::format("line {}: malformed heredoc", start_line);
    }
    ++i_;
    ++line_;
    while (i_ < s_.size()) {
      size_t end = s_.find('\n', i_);
      // The last line may lack its newline, so a closing marker at the very end of the text still
      // counts.
      if (end == std::string_view::npos) end = s_.size();
      std::string_view line = s_.substr(i_, end - i_);
      std::string_view trimmed = line;
      while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) {
        trimmed.remove_prefix(1);
      }
      while (!trimmed.empty() &&
             (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r')) {
        trimmed.remove_suffix(1);
      }
      // Stops on the newline, not after it. When the marker closes the heredoc,
      // SkipSpaceAndComments later reads that newline and counts it.
      i_ = end;
      // Only the comparison uses the trimmed line; the text itself is stored with its blanks.
      if (trimmed == id) return "";
      out->append(line);
      out->push_back('\n');
      if (i_ < s_.size()) {
        ++i_;
        ++line_;
      }
    }
    return fmt::format("line {}: heredoc without its closing {}", start_line, id);
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t line_ = 1;
};


// Finds an entry by key, ignoring case, or gives null. "servers" after "Servers" therefore meets
// the same entry, which keeps its first spelling. The pointer leads into the map, so use it before
// adding entries.
Value* FindSlot(Value::Map* map, std::string_view key) {
  for (auto& [k, v] : *map) {
    if (util::EqualsIgnoreCase(k, key)) return &v;
  }
  return nullptr;
}

// Recursive descent with one token of lookahead. tok_ is the next token not yet consumed:
// ParseBody and ParseValue start on the first token of their part and, on success, leave tok_ just
// after it. A false result means that err_ holds the message and the caller must return at once.
class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text) {}

  util::Result<Value> ParseFile() {
    if (!Advance()) return Fail();
    Value::Map root;
    // The root map is the first level. The body ends only at the end of the text, so a stray "}"
    // is an error and nothing after it is silently dropped.
    if (!ParseBody(Tok::kEnd, &root, 1)) return Fail();
    return Value::MakeMap(std::move(root));
  }

 private:
  util::Result<Value> Fail() { return util::Result<Value>::Error("hcl: " + err_); }

  // Overwrites err_, so it must not be called while an error is pending.
  bool Advance() {
    err_ = lex_.Next(&tok_);
    return err_.empty();
  }

  // Keeps the first message and returns false, so that callers can fail in one statement.
  bool Error(std::string what) {
    if (err_.empty()) err_ = fmt::format("line {}: {}", tok_.line, what);
    return false;
  }

  // `depth`: the number of maps and lists above the body's values.
  bool ParseBody(Tok end, Value::Map* map, int depth) {
    if (depth > kMaxNestingDepth) return Error("nested too deeply");
    for (;;) {
      while (tok_.kind == Tok::kComma) {
        if (!Advance()) return false;
      }
      // A nested body consumes its own "}"; at the end of the file there is nothing to consume.
      if (tok_.kind == end) return end == Tok::kEnd || Advance();
      if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kString) {
        // The end of the text inside a block also arrives here, as in "a { b = 1".
        return Error(end == Tok::kEnd ? "expected a key" : "expected a key or \"}\"");
      }
      // The first entry is the key; the ones after it are block labels.
      std::vector<std::string> keys{tok_.text};
      if (!Advance()) return false;
      while (tok_.kind == Tok::kIdent || tok_.kind == Tok::kString) {
        // Each label is one more level of nesting.
        if (depth + static_cast<int>(keys.size()) >= kMaxNestingDepth) {
          // At depth 60 three labels pass and a fourth is refused, since 60 + 4 = 64. The body
          // under three labels then lies at depth 64, the last one allowed.
          return Error("nested too deeply");
        }
        keys.push_back(tok_.text);
        if (!Advance()) return false;
      }
      if (tok_.kind == Tok::kEquals) {
        if (keys.size() > 1) return Error("expected \"{\" after block labels");
        if (!Advance()) return false;
        Value value;
        if (!ParseValue(&value, depth)) return false;
        if (Value* slot = FindSlot(map, keys[0])) {
          *slot = std::move(value);
        } else {
          map->emplace_back(keys[0], std::move(value));
        }
      } else if (tok_.kind == Tok::kLBrace) {
        if (!Advance()) return false;
        Value::Map body;
        if (!ParseBody(Tok::kRBrace, &body, depth + static_cast<int>(keys.size()))) return false;
        Value block = Value::MakeMap(std::move(body));
        // Wraps from the last label inwards to the first: Servers "a" "b" { } becomes a map "a"
        // that holds a map "b" with the body. Without labels the loop doesn't run.
        for (size_t k = keys.size(); k-- > 1;) {
          block = Value::MakeMap({{keys[k], std::move(block)}});
        }
        AddBlock(map, keys[0], std::move(block));
      } else {
        return Error(fmt::format("expected \"=\" or \"{{\" after {}", util::Quote(keys.back())));
      }
    }
  }

  // The first block under a key is stored as a map, the second turns it into a list of two, and
  // later ones are appended. An attribute under the same key takes part as well: an object counts
  // as the first block, a list gets the block appended, and any other value is replaced.
  static void AddBlock(Value::Map* map, const std::string& key, Value block) {
    Value* slot = FindSlot(map, key);
    if (!slot) {
      map->emplace_back(key, std::move(block));
    } else if (slot->is_map()) {
      // Moved out first, because the new list that holds it is stored in the same slot.
      Value first = std::move(*slot);
      *slot = Value::MakeList({std::move(first), std::move(block)});
    } else if (slot->is_list()) {
      slot->as_list().push_back(std::move(block));
    } else {
      *slot = std::move(block);
    }
  }

  // `depth`: the number of maps and lists above the value.
  bool ParseValue(Value* out, int depth) {
    if (depth > kMaxNestingDepth) return Error("nested too deeply");
    switch (tok_.kind) {
      case Tok::kString:
        *out = Value::String(tok_.text);
        return Advance();
      case Tok::kBool:
        *out = Value::Bool(tok_.text == "true");
        return Advance();
      case Tok::kNumber: {
        Value v = ResolveYamlPlain(tok_.text);  // the same number syntax
        // Text such as 1x resolves to a string, not a number, and is refused here.
        if (!v.is_int() && !v.is_double()) return Error("malformed number " + tok_.text);
        *out = std::move(v);
        return Advance();
      }
      case Tok::kLBracket: {
        if (!Advance()) return false;
        Value::List list;
        // Testing for "]" after each comma allows a trailing comma, as in [1, 2,]. [1 2] fails for
        // want of a comma, and [,] because a comma isn't a value.
        while (tok_.kind != Tok::kRBracket) {
          Value e;
          if (!ParseValue(&e, depth + 1)) return false;
          list.push_back(std::move(e));
          if (tok_.kind == Tok::kComma) {
            if (!Advance()) return false;
          } else if (tok_.kind != Tok::kRBracket) {
            return Error("expected \",\" or \"]\" in a list");
          }
        }
        *out = Value::MakeList(std::move(list));
        return Advance();
      }
      case Tok::kLBrace: {
        if (!Advance()) return false;
        Value::Map body;
        if (!ParseBody(Tok::kRBrace, &body, depth + 1)) return false;
        *out = Value::MakeMap(std::move(body));
        // No Advance here, unlike the other cases: ParseBody has already consumed the "}".
        return true;
      }
      default:
        // A bare word other than true or false ends here, so a = yes is an error; so does a key
        // with nothing after its "=".
        return Error("expected a value");
    }
  }

  Lexer lex_;
  Token tok_;
  std::string err_;
};

}  // namespace

// Each call has its own Parser, so calls share no state.
util::Result<Value> ParseHcl(std::string_view text) { return Parser(text).ParseFile(); }

}  // namespace conf
