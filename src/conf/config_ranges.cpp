#include "conf/config_ranges.h"

#include "fmt/format.h"

namespace conf {

std::vector<RangeError> OutOfRange(const Config& config) {
  struct Bound {
    const char* key;
    int64_t value;
    int64_t max;
  };
  const Bound bounds[] = {
      {"MaxRoutines", config.MaxRoutines, kMaxMaxRoutines},
      {"UpdateBatchSize", config.UpdateBatchSize, kMaxUpdateBatchSize},
      {"UpdateMaxInterval", config.UpdateMaxInterval, kMaxUpdateMaxInterval},
  };
  std::vector<RangeError> errors;
  for (const Bound& b : bounds) {
    if (b.value > b.max) {
      errors.push_back({b.key, fmt::format("{} is out of range (at most {})", b.value, b.max)});
    }
  }
  return errors;
}

}  // namespace conf
