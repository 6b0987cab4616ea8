// Upper bounds of the integer settings that size threads, memory or clock
// arithmetic. A decoded value above its bound is a decoding error that names
// the key, so the process stops at start-up like for any other bad value;
// values of 0 or less keep their documented meaning (no script workers, every
// record sent alone, no timed sends).
//
//   MaxRoutines          1024        script workers, one thread and interpreter each
//   UpdateBatchSize      100000      pending records per server; the map of a
//                                    server's pending records is sized by it
//   UpdateMaxInterval    31536000    seconds (one year) between timed sends
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conf/config.h"

namespace conf {

inline constexpr int64_t kMaxMaxRoutines = 1024;
inline constexpr int64_t kMaxUpdateBatchSize = 100000;
inline constexpr int64_t kMaxUpdateMaxInterval = 365 * 24 * 60 * 60;

struct RangeError {
  std::string key;
  std::string message;  // names the value and the bound
};

// The settings of `config` above their bounds, in field order.
std::vector<RangeError> OutOfRange(const Config& config);

}  // namespace conf
