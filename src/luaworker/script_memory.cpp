/*
 * Reads the script memory limit from the environment by hand, digit by digit, treating an empty
 * value as unset.
 */
#include "luaworker/script_memory.h"

#include <cstdlib>
#include <string>

namespace luaworker {

uint64_t ScriptMemoryMiBFromEnvironment(std::string* warning) {
  const char* text = std::getenv(kScriptMemoryVariable);
  if (text == nullptr || *text == '\0') return kDefaultScriptMemoryMiB;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // Signs, spaces and suffixes are refused. Checking the size before each multiplication keeps
    // `value` from wrapping.
    if (*p < '0' || *p > '9' || value > (uint64_t{1} << 40)) {
      *warning = std::string(kScriptMemoryVariable) + "=" + text +
                 " is not a whole number of MiB; using " + std::to_string(kDefaultScriptMemoryMiB);
      return kDefaultScriptMemoryMiB;
    }
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  return value;
}

}  // namespace luaworker
