/*
 * Walks JSON text one token at a time with a single cursor, pos_, which every method shares. A
 * caller peeks at the next value's kind, calls the matching read method, and ends with Finish to
 * refuse leftover text. The token scanners check grammar as they go and, on bad syntax, put pos_
 * on the offending byte before reporting, because the message is built from that position. A
 * non-empty error_ is the failed state, and depth_ counts the containers now open.
 */
#include "api/json_reader.h"

#include <charconv>

#include "util/text.h"

namespace api::json {

namespace {

// These four are the whole JSON blank set; form feed and vertical tab are refused, unlike with
// isspace.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Keeps error text printable ASCII: a raw newline becomes "byte 0x0a", and one byte of a
// multi-byte character is never quoted alone.
std::string DescribeChar(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    default:
      return "value";
  }
}

}  // namespace

void Reader::SkipBlanks() {
  while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
}

// Judges by one character and consumes only blanks, so it can be repeated. "tru" still gives
// kBool; ReadLiteral finds the mistake later.
Kind Reader::Peek() {
  SkipBlanks();
  if (pos_ >= text_.size()) return Kind::kEnd;
  switch (text_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return text_[pos_] == '-' || util::IsDigit(text_[pos_]) ? Kind::kNumber : Kind::kInvalid;
  }
}

// The first error wins. pos_ must already be on the offending byte: "[1 2]" read as an array gives
// "invalid character '2' after array element (offset 3)".
bool Reader::SyntaxError(const char* context) {
  if (failed()) return false;
  if (pos_ >= text_.size()) {
    error_ = "json: unexpected end of JSON input";
  } else {
    error_ = "json: invalid character " + DescribeChar(static_cast<unsigned char>(text_[pos_])) +
             " " + context + " (offset " + std::to_string(pos_) + ")";
  }
  return false;
}

// Must be called before the value is consumed, since Peek takes the kind from pos_. The value
// itself stays unread.
bool Reader::TypeError(std::string_view member, std::string_view type) {
  if (failed()) return false;
  const Kind k = Peek();
  if (k == Kind::kEnd || k == Kind::kInvalid) return SyntaxError("looking for beginning of value");
  error_ = std::string("json: cannot unmarshal ") + KindName(k);
  if (member.empty()) {
    error_ += " into value";
  } else {
    error_ += " into member \"" + std::string(member) + "\"";
  }
  error_ += " of type " + std::string(type);
  return false;
}

bool Reader::Expect(char c, const char* context) {
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return SyntaxError(context);
}

// Each success is paired with a Leave once the container closes. Error returns skip Leave, as the
// reader stays failed anyway.
bool Reader::Enter() {
  if (depth_ >= kMaxDepth) {
    if (!failed()) error_ = "json: exceeded max depth";
    return false;
  }
  ++depth_;
  return true;
}

// Does not look past the word: in "nullx" the x is left for the caller's next Expect or Finish to
// refuse.
bool Reader::ReadLiteral(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size() || text_[pos_] != c) return SyntaxError("in literal");
    ++pos_;
  }
  return true;
}

bool Reader::ReadNull() { return ReadLiteral("null"); }

bool Reader::ReadBool(bool* v) {
  // Indexes without a bounds check, relying on Peek having returned kBool.
  if (text_[pos_] == 't') {
    if (!ReadLiteral("true")) return false;
    *v = true;
    return true;
  }
  if (!ReadLiteral("false")) return false;
  *v = false;
  return true;
}

// Ordinary bytes are copied in stretches: run marks the first byte not yet copied, and flush
// appends from there to pos_. Any branch that emits something else must flush first and reset run
// afterwards, or bytes would be lost or doubled. After a failure, out may hold a partial text.
bool Reader::ScanString(std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t n = text_.size();
  ++pos_;  // opening quote
  size_t run = pos_;
  auto flush = [&] {
    if (out) out->append(text_.data() + run, pos_ - run);
  };
  while (pos_ < n) {
    const unsigned char c = p[pos_];
    if (c == '"') {
      flush();
      ++pos_;
      return true;
    }
    if (c < 0x20) return SyntaxError("in string literal");
    if (c < 0x80 && c != '\\') {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      const size_t len = util::DecodeUtf8(text_.substr(pos_), &cp);
      // Length 0 means a malformed sequence. A good one simply stays in the current run and is
      // copied unchanged.
      if (len != 0) {
        pos_ += len;
        continue;
      }
      flush();
      if (out) util::AppendUtf8(out, 0xFFFD);
      // Steps over one byte only, so the next is judged afresh: after a stray 0xC3, a quote still
      // ends the string.
      run = ++pos_;
      continue;
    }
    // An escape.
    flush();
    if (pos_ + 1 >= n) {
      // Moving to the end makes the message report the end of input instead of the backslash.
      pos_ = n;
      return SyntaxError("in string literal");
    }
    const char e = text_[pos_ + 1];
    char simple = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        simple = e;
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        ++pos_;
        return SyntaxError("in string escape code");
    }
    if (simple != 0) {
      if (out) out->push_back(simple);
      pos_ += 2;
      run = pos_;
      continue;
    }
    // Takes a position instead of moving pos_, so that a possible low surrogate can be tested
    // without consuming it.
    auto hex4 = [&](size_t at, uint32_t* v) {
      if (at + 4 > n) return false;
      uint32_t r = 0;
      for (size_t k = 0; k < 4; ++k) {
        const int h = util::HexValue(text_[at + k]);
        if (h < 0) return false;
        r = r << 4 | static_cast<uint32_t>(h);
      }
      *v = r;
      return true;
    };
    uint32_t cp;
    if (!hex4(pos_ + 2, &cp)) {
      pos_ += 2;
      while (pos_ < n && util::HexValue(text_[pos_]) >= 0) ++pos_;
      return SyntaxError("in \\u hexadecimal character escape");
    }
    pos_ += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t lo;
      if (pos_ + 1 < n && text_[pos_] == '\\' && text_[pos_ + 1] == 'u' && hex4(pos_ + 2, &lo) &&
          lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        pos_ += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (out) util::AppendUtf8(out, cp);
    run = pos_;
  }
  return SyntaxError("in string literal");
}

bool Reader::ReadString(std::string* v) {
  v->clear();
  return ScanString(v);
}

// ReadObject reuses scratch for every member, so a key viewing it is valid only until the next key
// is read.
bool Reader::ReadKey(std::string_view* key, std::string* scratch) {
  const size_t start = pos_ + 1;
  // Fast path: plain ASCII without escapes is viewed in place.
  size_t i = start;
  while (i < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      *key = text_.substr(start, i - start);
      pos_ = i + 1;
      return true;
    }
    // pos_ has not moved yet, so ScanString starts over from the opening quote.
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  scratch->clear();
  if (!ScanString(scratch)) return false;
  *key = *scratch;
  return true;
}

// On success pos_ stays at the number's start, letting ReadInt64 slice the token; the caller must
// then advance to *end.
bool Reader::ScanNumber(size_t* end, bool* integral) {
  size_t i = pos_;
  const size_t n = text_.size();
  *integral = true;
  if (i < n && text_[i] == '-') ++i;
  if (i >= n) {
    pos_ = i;
    return SyntaxError("in numeric literal");
  }
  // A leading zero ends the integer part: "01" scans as 0, and the 1 is refused by whatever reads
  // next.
  if (text_[i] == '0') {
    ++i;
  } else if (util::IsDigit(text_[i])) {
    while (i < n && util::IsDigit(text_[i])) ++i;
  } else {
    pos_ = i;
    return SyntaxError("in numeric literal");
  }
  if (i < n && text_[i] == '.') {
    *integral = false;
    ++i;
    if (i >= n || !util::IsDigit(text_[i])) {
      pos_ = i;
      return SyntaxError("after decimal point in numeric literal");
    }
    while (i < n && util::IsDigit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    *integral = false;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n || !util::IsDigit(text_[i])) {
      pos_ = i;
      return SyntaxError("in exponent of numeric literal");
    }
    while (i < n && util::IsDigit(text_[i])) ++i;
  }
  *end = i;
  return true;
}

bool Reader::ReadInt64(int64_t* v, std::string_view member) {
  size_t end;
  bool integral;
  if (!ScanNumber(&end, &integral)) return false;
  const char* first = text_.data() + pos_;
  const char* last = text_.data() + end;
  int64_t value = 0;
  if (integral) {
    const auto res = std::from_chars(first, last, value);
    if (res.ec != std::errc() || res.ptr != last) integral = false;  // out of range
  }
  // Reached by 1.0 and by 9223372036854775808, one above the int64 maximum. *v is left unwritten.
  if (!integral) {
    error_ = "json: cannot unmarshal number " + std::string(first, last) + " into member \"" +
             std::string(member) + "\" of type int64";
    return false;
  }
  pos_ = end;
  *v = value;
  return true;
}

bool Reader::Skip() {
  // Iterative, so that deep nesting in ignored members cannot exhaust the stack.
  std::string closers;
  for (;;) {
    // At the start of a value.
    switch (Peek()) {
      case Kind::kObject:
        if (!Enter()) return false;
        ++pos_;
        SkipBlanks();
        // An empty container is closed here, because Peek would refuse its closing bracket as a
        // value.
        if (pos_ < text_.size() && text_[pos_] == '}') {
          ++pos_;
          Leave();
          break;
        }
        closers.push_back('}');
        if (pos_ >= text_.size() || text_[pos_] != '"') {
          return SyntaxError("looking for beginning of object key string");
        }
        if (!ScanString(nullptr)) return false;
        SkipBlanks();
        if (!Expect(':', "after object key")) return false;
        continue;
      case Kind::kArray:
        if (!Enter()) return false;
        ++pos_;
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == ']') {
          ++pos_;
          Leave();
          break;
        }
        closers.push_back(']');
        continue;
      case Kind::kString:
        if (!ScanString(nullptr)) return false;
        break;
      case Kind::kNumber: {
        size_t end;
        bool integral;
        if (!ScanNumber(&end, &integral)) return false;
        pos_ = end;
        break;
      }
      case Kind::kBool: {
        bool ignored;
        if (!ReadBool(&ignored)) return false;
        break;
      }
      case Kind::kNull:
        if (!ReadNull()) return false;
        break;
      default:
        return SyntaxError("looking for beginning of value");
    }
    // After a complete value: close containers or move to the next element.
    for (;;) {
      if (closers.empty()) return true;
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        if (closers.back() == '}') {
          SkipBlanks();
          if (pos_ >= text_.size() || text_[pos_] != '"') {
            return SyntaxError("looking for beginning of object key string");
          }
          if (!ScanString(nullptr)) return false;
          SkipBlanks();
          if (!Expect(':', "after object key")) return false;
        }
        // Returns to the outer loop for the next value, so the trailing comma in "[1,]" fails
        // there at the bracket.
        break;
      }
      if (!Expect(closers.back(),
                  closers.back() == '}' ? "after object key:value pair" : "after array element")) {
        return false;
      }
      // The closed container is itself a complete value of its parent, hence another round:
      // "[[1]]" closes twice before returning.
      closers.pop_back();
      Leave();
    }
  }
}

bool Reader::Finish() {
  if (failed()) return false;
  SkipBlanks();
  if (pos_ == text_.size()) return true;
  return SyntaxError("after top-level value");
}

}  // namespace api::json
