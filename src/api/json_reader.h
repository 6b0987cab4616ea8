// A small pull reader for JSON text, used by the record decoders: the caller
// walks the document and asks for the value that it expects; anything it does
// not want is skipped (with full syntax checks). No document tree is built.
//
// Strings: escapes are decoded; a lone UTF-16 surrogate escape and every byte
// that is not part of well-formed UTF-8 become U+FFFD. Nesting deeper than
// kMaxDepth fails instead of exhausting the stack.
//
// Every Read* returns false after the first error; error() then holds its text
// and the reader stays failed.
//
// Thread-safety: one reader per thread; it only reads the text it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace api::json {

enum class Kind { kEnd, kInvalid, kNull, kBool, kNumber, kString, kArray, kObject };

class Reader {
 public:
  static constexpr int kMaxDepth = 10000;

  // `text` must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips blanks and tells the kind of the next value from its first
  // character: kEnd at the end of the input, kInvalid for a character that
  // cannot start a value.
  Kind Peek();

  // Each reads one value of its kind; REQUIRES: Peek() returned that kind.
  bool ReadNull();
  bool ReadBool(bool* v);
  bool ReadString(std::string* v);
  // Reads a number that must be a whole int64: a fraction, an exponent or a
  // value outside the range is a type error naming `member`.
  bool ReadInt64(int64_t* v, std::string_view member);

  // Reads an object: calls on_member(key) for each member, which must consume
  // the member's value and return false to stop on an error.
  template <typename F>
  bool ReadObject(F&& on_member);
  // Reads an array: calls on_element() for each element, which must consume it.
  template <typename F>
  bool ReadArray(F&& on_element);

  // Consumes the next value, whatever it is.
  bool Skip();
  // Succeeds when nothing but blanks is left.
  bool Finish();

  // Records "cannot unmarshal <the next value's kind> into member "<member>" of
  // type <type>" (or "into value" when member is empty) and returns false. A
  // next value that cannot even start gives the syntax error instead.
  bool TypeError(std::string_view member, std::string_view type);
  // Records `message` (not empty) as the error, unless one is recorded
  // already, and returns false: for limits that the caller enforces.
  bool Fail(std::string message) {
    if (!failed()) error_ = std::move(message);
    return false;
  }

  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

 private:
  void SkipBlanks();
  bool Expect(char c, const char* context);
  bool SyntaxError(const char* context);
  bool ReadLiteral(std::string_view word);
  // Reads a string token; decodes it into `out` unless out is null.
  bool ScanString(std::string* out);
  // Decodes the string token at pos_ into `key`: a view of the text when it
  // holds no escape or bad byte, else of `scratch`.
  bool ReadKey(std::string_view* key, std::string* scratch);
  // Checks a number token's grammar; sets *end and whether it is integral.
  bool ScanNumber(size_t* end, bool* integral);
  bool Enter();
  void Leave() { --depth_; }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

template <typename F>
bool Reader::ReadObject(F&& on_member) {
  if (!Enter()) return false;
  ++pos_;  // '{'
  SkipBlanks();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    Leave();
    return true;
  }
  std::string scratch;
  for (;;) {
    SkipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != '"') {
      return SyntaxError("looking for beginning of object key string");
    }
    std::string_view key;
    if (!ReadKey(&key, &scratch)) return false;
    SkipBlanks();
    if (!Expect(':', "after object key")) return false;
    if (!on_member(key)) return false;
    if (failed()) return false;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (!Expect('}', "after object key:value pair")) return false;
    Leave();
    return true;
  }
}

template <typename F>
bool Reader::ReadArray(F&& on_element) {
  if (!Enter()) return false;
  ++pos_;  // '['
  SkipBlanks();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    Leave();
    return true;
  }
  for (;;) {
    if (!on_element()) return false;
    if (failed()) return false;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (!Expect(']', "after array element")) return false;
    Leave();
    return true;
  }
}

}  // namespace api::json
