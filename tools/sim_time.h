// Time helpers of the transfer-server simulator: the clock it runs on and the
// RFC 3339 dates that travel in the API documents.
// Thread-safety: pure functions; a Clock is called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// Milliseconds since the Unix epoch. The store takes a clock so that tests can
// move time by hand.
using Clock = std::function<int64_t()>;

// The system's real-time clock.
int64_t SystemNowMs();

// Parses "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)" (the "T" may also be a
// blank or "t", "Z" may be "z") and returns Unix seconds, the fraction dropped.
// Returns nullopt for any other text or an impossible date.
std::optional<int64_t> ParseRfc3339(std::string_view text);

// Writes Unix seconds as "YYYY-MM-DDTHH:MM:SSZ".
std::string FormatRfc3339Utc(int64_t unix_seconds);

}  // namespace sim
