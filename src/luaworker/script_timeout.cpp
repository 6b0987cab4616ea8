/*
 * Turns the text of one environment variable into a millisecond budget, where zero stands for no
 * limit, and formats such a budget in seconds for the log.
 */
#include "luaworker/script_timeout.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace luaworker {

std::chrono::milliseconds ScriptTimeoutFromEnvironment(std::string* warning) {
  const char* text = std::getenv(kScriptTimeoutVariable);
  if (text == nullptr || *text == '\0') return std::chrono::milliseconds(0);
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  constexpr double kYear = 365.0 * 24 * 3600;
  // strtod must use up the whole text: "2s" leaves end at the "s" and is refused. The upper bound
  // also keeps the cast to int64_t below in range.
  if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > kYear) {
    *warning = fmt::format("{}={} is not a number of seconds; script runs have no time limit",
                           kScriptTimeoutVariable, text);
    return std::chrono::milliseconds(0);
  }
  // A budget below a millisecond is one millisecond, not none.
  const auto ms = static_cast<int64_t>(std::ceil(seconds * 1000));
  return std::chrono::milliseconds(ms);
}

std::string BudgetText(std::chrono::milliseconds budget) {
  return fmt::format("{:g} s", static_cast<double>(budget.count()) / 1000);
}

}  // namespace luaworker
