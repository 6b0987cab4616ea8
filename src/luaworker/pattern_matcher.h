// The matcher of Lua 5.1 patterns (the language of string.find, match, gmatch
// and gsub), written as a loop over an explicit stack of choice points
// instead of one C call per pattern item, so that it can look at the stop
// and the run's budget (luamods/script_stop.h) while it works: a pattern
// that backtracks for hours, such as ("a?"):rep(40) .. ("a"):rep(40) on 40
// a's, or the everyday trim "^%s*(.-)%s*$" on a string of many inner blanks
// (quadratic), ends at the stop or the budget like any other part of a run.
//
// Its results and error texts are Lua 5.1's, including the corners that
// follow from the interpreter's way of working: the pattern ends at its
// first NUL byte; errors in the pattern are raised only when matching
// reaches them; the byte after the subject's end reads as NUL ("%f", "%z").
// Error texts: "malformed pattern (ends with '%')", "malformed pattern
// (missing ']')", "missing '[' after '%f' in pattern", "unbalanced pattern",
// "invalid capture index", "invalid pattern capture", "unfinished capture",
// "too many captures" (more than kMaxCaptures).
//
// Thread-safety: a Matcher is used by one thread, in the state it was made for.
#pragma once

#include <cstddef>
#include <vector>

struct lua_State;

namespace luaworker {

class PatternMatcher {
 public:
  static constexpr int kMaxCaptures = 32;
  // Steps (pattern items tried, subject bytes compared) between two looks at
  // the stop.
  static constexpr unsigned kStepsPerCheck = 1u << 14;

  // `subject` holds `len` bytes and a NUL after them (a Lua string); it must
  // outlive the matcher.
  PatternMatcher(lua_State* L, const char* subject, size_t len);

  // Matches the pattern `p` (read up to its first NUL) at `s`, a position
  // in the subject; returns the end of the match or null. Clears
  // the captures first. Raises the pattern's errors, and ends the run when
  // the stop or the budget is over.
  const char* Match(const char* s, const char* p);

  // Pushes capture `i` (the whole match s..e when there are no captures and
  // i is 0); raises "invalid capture index" or "unfinished capture".
  void PushCapture(int i, const char* s, const char* e);
  // Pushes every capture (or the whole match when there are none and `s` is
  // not null); returns how many were pushed.
  int PushCaptures(const char* s, const char* e);
  int level() const { return level_; }

  // Counts `n` steps, looking at the stop when enough have passed.
  void Step(unsigned n = 1);

 private:
  static constexpr ptrdiff_t kUnfinished = -1;
  static constexpr ptrdiff_t kPosition = -2;

  struct Capture {
    const char* init;
    ptrdiff_t len;
  };
  enum class Kind { kStartCapture, kEndCapture, kOptional, kMaxExpand, kMinExpand };
  struct Choice {
    Kind kind;
    const char* s;   // the subject position the choice started at
    const char* p;   // the item
    const char* ep;  // the item's end (its repetition mark)
    size_t i;        // kMaxExpand: repetitions still to give back; kEndCapture: the capture
  };

  // The end of the single-character class at `p`.
  const char* ClassEnd(const char* p);
  bool SingleMatch(int c, const char* p, const char* ep) const;
  static bool ClassMatch(int c, int cl);
  static bool SetMatch(int c, const char* p, const char* ec);
  const char* MatchBalance(const char* s, const char* p);
  int CaptureToClose();
  // The repetitions of the item at p..ep from `s`.
  size_t CountRepeats(const char* s, const char* p, const char* ep);

  lua_State* L_;
  const char* const src_init_;
  const char* const src_end_;
  int level_ = 0;
  Capture capture_[kMaxCaptures];
  std::vector<Choice> choices_;
  unsigned steps_ = 0;
};

}  // namespace luaworker
