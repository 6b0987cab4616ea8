// What a clamd answer line means for the file: the verdict of clamd.verdict.
//
//   kind        when
//   clean       "NAME: OK"
//   infected    "NAME: THREAT FOUND" (detail: THREAT)
//   unscanned   "NAME: Heuristics.Limits.Exceeded... FOUND" or
//               "NAME: Heuristics.Encrypted... FOUND" (clamd could not look
//               inside: a limit, an encrypted container; detail: "not
//               scanned: " and the name),
//               "INSTREAM size limit exceeded. ERROR" (StreamMaxLength),
//               "COMMAND READ TIMED OUT"; detail: the answer
//   error       any other answer, ERROR lines among them (detail: the answer)
// A failed exchange (no answer: clamd unreachable, a time-out, the file could
// not be read) is unscanned; that case is the module's (no line to read).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace luaclamd {

enum class VerdictKind { kClean, kInfected, kUnscanned, kError };

struct Verdict {
  VerdictKind kind = VerdictKind::kError;
  std::string detail;  // empty for clean
};

// "clean", "infected", "unscanned" or "error".
std::string_view VerdictKindName(VerdictKind kind);

// The verdict of one answer line (without its line end).
Verdict VerdictOfAnswer(std::string_view answer);

// The result word of an answer: "OK", "FOUND", "ERROR", or "" for anything
// else; *threat is the name before FOUND (else empty).
std::string_view AnswerResult(std::string_view answer, std::string* threat);

}  // namespace luaclamd
