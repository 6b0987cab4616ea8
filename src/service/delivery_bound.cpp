/*
 * Turns a lease given as text into half of it in milliseconds, or into an error. The environment
 * reader sends its value through the same parser and answers a refusal with a warning and the
 * fallback, so its callers have no error to handle.
 */
#include "service/delivery_bound.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "log/log.h"

namespace service {

util::Result<std::chrono::milliseconds> DeliveryBoundFor(const std::string& text) {
  using R = util::Result<std::chrono::milliseconds>;
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end check refuses trailing text: for "60s" from_chars reads 60 and stops at the "s".
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 2 || seconds > 86400) {
    return R::Error(fmt::format("{}=\"{}\": expected whole seconds from 2 to 86400",
                                kServerLeaseVariable, text));
  }
  // Multiplying before halving keeps odd leases exact: 45 gives 45000 / 2 = 22500 ms.
  return R(std::chrono::milliseconds(seconds * 1000 / 2));
}

std::chrono::milliseconds DeliveryBoundFromEnvironment() {
  const std::chrono::milliseconds fallback = kDefaultServerLease / 2;
  const char* value = std::getenv(kServerLeaseVariable);
  if (value == nullptr || *value == '\0') return fallback;
  util::Result<std::chrono::milliseconds> bound = DeliveryBoundFor(value);
  if (bound.ok()) return bound.value();
  logging::Warning("Server lease setting ignored, the default is used",
                   {{"error", bound.status().message()},
                    {"LeaseSeconds", static_cast<int64_t>(kDefaultServerLease.count())}});
  return fallback;
}

}  // namespace service
