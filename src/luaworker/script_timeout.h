// The time budget of one script run: how long a run may take before it is
// interrupted the way the stop interrupts it (luamods/script_stop.h), with
// no record for its file, which the server lists again later.
//
// The budget comes from the environment variable VALIDATOR_SCRIPT_TIMEOUT,
// in seconds (a decimal number, fractions allowed); 0 or unset: no budget.
//
// Thread-safety: reads the environment; call before threads change it.
#pragma once

#include <chrono>
#include <string>

namespace luaworker {

inline constexpr const char* kScriptTimeoutVariable = "VALIDATOR_SCRIPT_TIMEOUT";

// The budget from VALIDATOR_SCRIPT_TIMEOUT; zero: none. A value that is not a
// number of seconds (or is negative, or beyond a year) gives none and sets
// `*warning` to a text that says so.
std::chrono::milliseconds ScriptTimeoutFromEnvironment(std::string* warning);

// The budget as the log shows it: "2.5 s".
std::string BudgetText(std::chrono::milliseconds budget);

}  // namespace luaworker
