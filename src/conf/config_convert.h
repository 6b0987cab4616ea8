// Weak conversions between configuration values and the field types of the
// records: text, boolean, 64-bit integer and list of text. These are the rules
// every configuration source shares (environment values are always text):
//
//   boolean <- the texts true/True/TRUE/t/T/1 and false/False/FALSE/f/F/0, the
//              empty text (false), any number (true when not 0);
//   integer <- whole-number text (decimal, 0x, 0 or 0o, 0b prefixes, optional
//              sign, "_" between digits), the empty text (0), a fractional
//              number (cut to its whole part), a boolean (1 or 0);
//   text    <- a number as its decimal form, a boolean as 1 or 0;
//   list    <- a list element by element, a text split at commas (the empty
//              text gives the empty list), any other single value as a list of
//              one.
//
// Every failure is an error text that names the value; callers add the key.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conf/value.h"
#include "util/status.h"

namespace conf {

util::Result<bool> ToBool(const Value& v);
util::Result<int64_t> ToInt(const Value& v);
util::Result<std::string> ToText(const Value& v);
util::Result<std::vector<std::string>> ToTextList(const Value& v);

// Parses a whole number under util::ParseInteger's rule (optional sign; 0x,
// 0o or 0, 0b prefixes; no underscores). Errors: "cannot parse %q as integer:
// invalid syntax" or "... value out of range".
util::Result<int64_t> ParseInteger(std::string_view s);

// The shortest decimal form of a finite number without exponent ("2.5", "3").
std::string FormatNumber(double d);

// The value as Go's %v prints it: text bare, lists "[a b]", maps "map[k:v]",
// null "<nil>".
std::string Describe(const Value& v);

}  // namespace conf
