/*
 * Matches a Lua pattern against a subject by backtracking, keeping the untried alternatives in a
 * vector. Match alternates between two phases: it advances through pattern and subject, recording
 * a Choice where something may have to be retried or undone, and at a dead end it unwinds the
 * newest entries until one offers another way. Captures are changed in place, so their changes go
 * on the same stack and are reverted in reverse order. PushCapture and PushCaptures read the state
 * the last Match left, so they belong after a successful one.
 */
#include "luaworker/pattern_matcher.h"

#include <cctype>
#include <cstring>
#include <lua.hpp>

#include "luamods/script_stop.h"

namespace luaworker {
namespace {

constexpr char kEscape = '%';

// The cast keeps bytes from 0x80 up non-negative, as the <cctype> functions require and as set
// ranges need in order to compare correctly.
int Byte(const char* p) { return static_cast<unsigned char>(*p); }

}  // namespace

PatternMatcher::PatternMatcher(lua_State* L, const char* subject, size_t len)
    : L_(L), src_init_(subject), src_end_(subject + len) {}

void PatternMatcher::Step(unsigned n) {
  steps_ += n;
  if (steps_ < kStepsPerCheck) return;
  // Match does not reset this count, so many short matches on one matcher still add up to a check.
  steps_ = 0;
  luamods::CheckStop(L_);
}

const char* PatternMatcher::ClassEnd(const char* p) {
  const char c = *p++;
  if (c == kEscape) {
    if (*p == '\0') luaL_error(L_, "malformed pattern (ends with '%%')");
    return p + 1;
  }
  if (c == '[') {
    if (*p == '^') ++p;
    // The first byte of a set is in it, even a ']'.
    do {
      if (*p == '\0') luaL_error(L_, "malformed pattern (missing ']')");
      const char d = *p++;
      // Skipping the escaped byte keeps the ']' of "%]" from ending the set; the NUL test keeps p
      // from passing the pattern's end.
      if (d == kEscape && *p != '\0') ++p;
    } while (*p != ']');
    return p + 1;
  }
  return p;
}

bool PatternMatcher::ClassMatch(int c, int cl) {
  bool yes;
  switch (std::tolower(cl)) {
    case 'a':
      yes = std::isalpha(c) != 0;
      break;
    case 'c':
      yes = std::iscntrl(c) != 0;
      break;
    case 'd':
      yes = std::isdigit(c) != 0;
      break;
    case 'l':
      yes = std::islower(c) != 0;
      break;
    case 'p':
      yes = std::ispunct(c) != 0;
      break;
    case 's':
      yes = std::isspace(c) != 0;
      break;
    case 'u':
      yes = std::isupper(c) != 0;
      break;
    case 'w':
      yes = std::isalnum(c) != 0;
      break;
    case 'x':
      yes = std::isxdigit(c) != 0;
      break;
    case 'z':
      yes = c == 0;
      break;
    default:
      return cl == c;  // an escaped byte stands for itself
  }
  // An upper-case letter negates its class: %D accepts what %d does not.
  return std::isupper(cl) ? !yes : yes;
}

// `p` is the set's '[', `ec` its closing ']'.
bool PatternMatcher::SetMatch(int c, const char* p, const char* ec) {
  bool in = true;
  if (p[1] == '^') {
    in = false;
    // The loop increments before it reads, so p must rest on the byte before the first member,
    // here the '^'.
    ++p;
  }
  while (++p < ec) {
    if (*p == kEscape) {
      ++p;
      if (ClassMatch(c, Byte(p))) return in;
    } else if (p[1] == '-' && p + 2 < ec) {
      // A range needs a byte after the '-' and before the closing ']': "[a-z]" is a range, while
      // in "[a-]" both bytes stand for themselves.
      p += 2;
      if (Byte(p - 2) <= c && c <= Byte(p)) return in;
    } else if (Byte(p) == c) {
      return in;
    }
  }
  return !in;
}

bool PatternMatcher::SingleMatch(int c, const char* p, const char* ep) const {
  switch (*p) {
    case '.':
      return true;
    case kEscape:
      return ClassMatch(c, Byte(p + 1));
    case '[':
      return SetMatch(c, p, ep - 1);
    default:
      return Byte(p) == c;
  }
}

const char* PatternMatcher::MatchBalance(const char* s, const char* p) {
  if (p[0] == '\0' || p[1] == '\0') luaL_error(L_, "unbalanced pattern");
  // The check above ensures *p is not NUL, so a subject at its end fails here.
  if (*s != *p) return nullptr;  // at the end, *s is the NUL after the subject
  const char open = p[0];
  const char close = p[1];
  int depth = 1;
  while (++s < src_end_) {
    Step();
    // The closing byte is tested first, so equal delimiters work: %b'' ends at the next quote
    // instead of nesting deeper.
    if (*s == close) {
      if (--depth == 0) return s + 1;
    } else if (*s == open) {
      ++depth;
    }
  }
  return nullptr;
}

int PatternMatcher::CaptureToClose() {
  // Searching from the top finds the innermost open capture: in "((a)b)" the first ')' closes
  // capture 1, the second capture 0. Position captures hold kPosition and are passed over.
  for (int l = level_ - 1; l >= 0; --l) {
    if (capture_[l].len == kUnfinished) return l;
  }
  return luaL_error(L_, "invalid pattern capture");
}

size_t PatternMatcher::CountRepeats(const char* s, const char* p, const char* ep) {
  size_t i = 0;
  while (s + i < src_end_ && SingleMatch(Byte(s + i), p, ep)) {
    ++i;
    Step();
  }
  return i;
}

const char* PatternMatcher::Match(const char* s, const char* p) {
  level_ = 0;
  choices_.clear();
  for (;;) {
    // Advance from (s, p); a dead end goes to the last choice point.
    bool failed = false;
    while (!failed) {
      Step();
      switch (*p) {
        case '\0':
          return s;  // the end of the pattern: a match
        case '(': {
          if (level_ >= kMaxCaptures) luaL_error(L_, "too many captures");
          const bool position = p[1] == ')';
          capture_[level_].init = s;
          capture_[level_].len = position ? kPosition : kUnfinished;
          ++level_;
          choices_.push_back({Kind::kStartCapture, s, p, p, 0});
          p += position ? 2 : 1;
          continue;
        }
        case ')': {
          const int l = CaptureToClose();
          // The choice pushed next stores l, so that backtracking can reopen this same capture.
          capture_[l].len = s - capture_[l].init;
          choices_.push_back({Kind::kEndCapture, s, p, p, static_cast<size_t>(l)});
          ++p;
          continue;
        }
        case '$':
          if (p[1] == '\0') {
            if (s == src_end_) return s;
            failed = true;
            continue;
          }
          break;  // a '$' inside the pattern is a byte like any other
        case kEscape:
          if (p[1] == 'b') {
            const char* e = MatchBalance(s, p + 2);
            if (e == nullptr) {
              failed = true;
            } else {
              s = e;
              // Skips the four bytes of %bxy. No choice is recorded, since a balanced run has just
              // one possible end.
              p += 4;
            }
            continue;
          }
          if (p[1] == 'f') {
            p += 2;
            if (*p != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
            const char* ep = ClassEnd(p);
            const int before = s == src_init_ ? 0 : Byte(s - 1);
            // The frontier consumes nothing: the previous byte must be outside the set and the
            // current one inside. At the start of "abc", %f[%w] holds because the previous byte
            // counts as 0.
            if (SetMatch(before, p, ep - 1) || !SetMatch(Byte(s), p, ep - 1)) {
              failed = true;
            } else {
              p = ep;
            }
            continue;
          }
          if (std::isdigit(Byte(p + 1))) {
            // %1 is index 0; %0 gives -1 and is refused below.
            const int l = Byte(p + 1) - '1';
            if (l < 0 || l >= level_ || capture_[l].len == kUnfinished) {
              luaL_error(L_, "invalid capture index");
            }
            // A position capture has no length that any rest could match.
            const auto len = static_cast<size_t>(capture_[l].len);
            if (static_cast<size_t>(src_end_ - s) >= len &&
                std::memcmp(capture_[l].init, s, len) == 0) {
              Step(static_cast<unsigned>(len / 64));
              s += len;
              p += 2;
            } else {
              failed = true;
            }
            continue;
          }
          break;
        default:
          break;
      }
      // A single-character class, perhaps repeated.
      const char* ep = ClassEnd(p);
      // The bounds test comes first because '.' would otherwise accept the NUL after the subject.
      const bool here = s < src_end_ && SingleMatch(Byte(s), p, ep);
      switch (*ep) {
        case '?':
          // Saves s before it moves, so a retry goes on without the item. When the item doesn't
          // match here there is no second way to record.
          if (here) choices_.push_back({Kind::kOptional, s, p, ep, 0});
          if (here) ++s;
          p = ep + 1;
          continue;
        case '*': {
          const size_t n = CountRepeats(s, p, ep);
          // One entry covers the whole run. For "a*ab" on "aaab", n is 3 and the rest fails at
          // 'b'; the entry drops to 2 and the rest matches from the third 'a'.
          choices_.push_back({Kind::kMaxExpand, s, p, ep, n});
          s += n;
          p = ep + 1;
          continue;
        }
        case '+': {
          if (!here) {
            failed = true;
            continue;
          }
          const size_t n = CountRepeats(s + 1, p, ep);
          // The base is s + 1, so giving back all n repetitions still leaves the one required
          // match.
          choices_.push_back({Kind::kMaxExpand, s + 1, p, ep, n});
          s += 1 + n;
          p = ep + 1;
          continue;
        }
        case '-':
          choices_.push_back({Kind::kMinExpand, s, p, ep, 0});
          p = ep + 1;
          continue;
        default:
          if (!here) {
            failed = true;
            continue;
          }
          ++s;
          p = ep;
          continue;
      }
    }
    // Back to the last choice that has another way to try.
    for (bool resumed = false; !resumed;) {
      if (choices_.empty()) return nullptr;
      Step();
      // This reference points into choices_, so its fields must be read before pop_back.
      Choice& c = choices_.back();
      switch (c.kind) {
        case Kind::kStartCapture:
          // Captures opened later were undone already, so the one to drop is the topmost.
          --level_;
          choices_.pop_back();
          break;
        case Kind::kEndCapture:
          capture_[c.i].len = kUnfinished;
          choices_.pop_back();
          break;
        case Kind::kOptional:
          // The item matched once and the rest failed: the rest without it.
          s = c.s;
          p = c.ep + 1;
          choices_.pop_back();
          resumed = true;
          break;
        case Kind::kMaxExpand:
          if (c.i == 0) {
            choices_.pop_back();
            break;
          }
          // The entry stays on the stack with one repetition fewer, ready for the next dead end.
          --c.i;
          s = c.s + c.i;
          p = c.ep + 1;
          resumed = true;
          break;
        case Kind::kMinExpand:
          if (c.s < src_end_ && SingleMatch(Byte(c.s), c.p, c.ep)) {
            // Takes one more repetition and updates the entry in place: "a-b" on "aab" tries the
            // 'b' after zero, one and then two a's.
            ++c.s;
            s = c.s;
            p = c.ep + 1;
            resumed = true;
          } else {
            choices_.pop_back();
          }
          break;
      }
    }
  }
}

void PatternMatcher::PushCapture(int i, const char* s, const char* e) {
  if (i >= level_) {
    if (i != 0) luaL_error(L_, "invalid capture index");
    lua_pushlstring(L_, s, static_cast<size_t>(e - s));
    return;
  }
  const ptrdiff_t len = capture_[i].len;
  // Match accepts a pattern such as "(a" that ends with a capture open; the error arises only
  // here.
  if (len == kUnfinished) luaL_error(L_, "unfinished capture");
  if (len == kPosition) {
    // Positions are 1-based as in Lua: "()" at the subject's start yields 1.
    lua_pushinteger(L_, capture_[i].init - src_init_ + 1);
  } else {
    lua_pushlstring(L_, capture_[i].init, static_cast<size_t>(len));
  }
}

int PatternMatcher::PushCaptures(const char* s, const char* e) {
  // With no captures and a null s this is 0, and nothing is pushed.
  const int n = (level_ == 0 && s != nullptr) ? 1 : level_;
  luaL_checkstack(L_, n, "too many captures");
  for (int i = 0; i < n; ++i) PushCapture(i, s, e);
  return n;
}

}  // namespace luaworker
