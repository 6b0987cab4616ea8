// The kinds of a scanner's verdict on a file, shared by every scanning module
// (icap.verdict, clamd.verdict): a script maps these four texts to its status
// once, whatever scanner answered.
//
//   clean      the scanner read the whole file and found nothing
//   infected   it found something; the detail names the threat
//   unscanned  it could not tell (unreachable, timed out, refused for a size
//              limit, an encrypted or oversized container, no licence): the
//              file deserves another try later, never "valid" and never a
//              rejection
//   error      it answered something that cannot be read as a verdict
//
// No kind is a default: a scanning module never says clean for an answer it
// does not recognise.
//
// Thread-safety: constants only.
#pragma once

namespace scriptmod {

inline constexpr char kVerdictClean[] = "clean";
inline constexpr char kVerdictInfected[] = "infected";
inline constexpr char kVerdictUnscanned[] = "unscanned";
inline constexpr char kVerdictError[] = "error";

// The four kinds in the order above, for modules that publish them as a table.
inline constexpr const char* kVerdictKinds[] = {kVerdictClean, kVerdictInfected, kVerdictUnscanned,
                                                kVerdictError};

}  // namespace scriptmod
