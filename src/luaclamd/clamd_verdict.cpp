/*
 * Sorts one clamd answer line into a verdict by comparing text. VerdictOfAnswer tries the
 * whole-line answers first, then has AnswerResult split off the result word and the threat name,
 * and last checks how the name begins. The result words and kind names are views of string
 * literals, so they stay valid after the answer is gone.
 */
#include "luaclamd/clamd_verdict.h"

#include <array>

namespace luaclamd {
namespace {

bool EndsWith(std::string_view s, std::string_view end) {
  // The size check keeps the subtraction from wrapping round when s is the shorter one.
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}
bool StartsWith(std::string_view s, std::string_view start) {
  return s.substr(0, start.size()) == start;
}

// Threat names with which clamd says that it could not look at (part of) the
// file, not that it found something in it.
constexpr std::array<std::string_view, 2> kNotLookedAt = {"Heuristics.Limits.Exceeded",
                                                          "Heuristics.Encrypted"};
// Whole answers that say the scan did not happen.
constexpr std::array<std::string_view, 2> kUnscannedAnswers = {
    "INSTREAM size limit exceeded. ERROR", "COMMAND READ TIMED OUT"};

}  // namespace

std::string_view VerdictKindName(VerdictKind kind) {
  switch (kind) {
    case VerdictKind::kClean:
      return "clean";
    case VerdictKind::kInfected:
      return "infected";
    case VerdictKind::kUnscanned:
      return "unscanned";
    case VerdictKind::kError:
      break;
  }
  return "error";
}

std::string_view AnswerResult(std::string_view answer, std::string* threat) {
  threat->clear();
  size_t colon = answer.find(": ");
  std::string_view rest = colon == std::string_view::npos ? answer : answer.substr(colon + 2);
  if (colon != std::string_view::npos && rest == "OK") return "OK";
  // " FOUND" is 6 characters, so more than 6 means a name that is not empty. "stream: FOUND"
  // leaves "FOUND", which lacks the leading space and fails too.
  if (colon != std::string_view::npos && EndsWith(rest, " FOUND") && rest.size() > 6) {
    *threat = std::string(rest.substr(0, rest.size() - 6));
    return "FOUND";
  }
  if (EndsWith(answer, " ERROR") || answer == "ERROR") return "ERROR";
  return "";
}

Verdict VerdictOfAnswer(std::string_view answer) {
  // This goes before AnswerResult, which would give "ERROR" for the size limit answer and so turn
  // unscanned into error.
  for (std::string_view a : kUnscannedAnswers) {
    if (answer == a) return {VerdictKind::kUnscanned, std::string(answer)};
  }
  std::string threat;
  std::string_view result = AnswerResult(answer, &threat);
  if (result == "OK") return {VerdictKind::kClean, ""};
  if (result == "FOUND") {
    for (std::string_view n : kNotLookedAt) {
      if (StartsWith(threat, n)) return {VerdictKind::kUnscanned, "not scanned: " + threat};
    }
    return {VerdictKind::kInfected, threat};
  }
  return {VerdictKind::kError, std::string(answer)};
}

}  // namespace luaclamd
