// The setting of a script worker's memory limit (the limit itself:
// scriptmod/script_memory.h, in the state's context).
//
// The limit comes from the environment variable VALIDATOR_SCRIPT_MEMORY_MB
// (whole MiB; 0 = no limit; default 1024).
//
// Thread-safety: reads the environment only.
#pragma once

#include <cstdint>
#include <string>

namespace luaworker {

inline constexpr const char* kScriptMemoryVariable = "VALIDATOR_SCRIPT_MEMORY_MB";
inline constexpr uint64_t kDefaultScriptMemoryMiB = 1024;

// The limit in MiB from VALIDATOR_SCRIPT_MEMORY_MB: the default when it is
// unset; when it is not a whole number, the default and `*warning` set to a
// text that says so.
uint64_t ScriptMemoryMiBFromEnvironment(std::string* warning);

}  // namespace luaworker
