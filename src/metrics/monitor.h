// Monitor: the opt-in metrics endpoint of the daemon. When the environment
// variable VALIDATOR_METRICS_LISTEN holds HOST:PORT, a listener there serves
//   GET /metrics  the Prometheus text format of the daemon's Metrics,
//   GET /healthz  200 or 503 with one line per server (exposition.h),
// and 404 for every other path.
//
// Thread-safety: made and destroyed on one thread; metrics() may be used from
// any thread while the Monitor lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "metrics/http_listener.h"
#include "metrics/metrics.h"
#include "util/status.h"

namespace metrics {

inline constexpr char kListenVariable[] = "VALIDATOR_METRICS_LISTEN";
// Optional: the health check's window in whole seconds (default 60).
inline constexpr char kHealthWindowVariable[] = "VALIDATOR_HEALTH_WINDOW";

class Monitor {
 public:
  // Starts serving `m` on `where`. The error names nothing but the cause.
  static util::Result<std::unique_ptr<Monitor>> Start(
      std::unique_ptr<Metrics> m, const ListenAddress& where,
      std::chrono::seconds health_window = std::chrono::seconds(60));
  Metrics* metrics() { return metrics_.get(); }
  uint16_t port() const { return listener_->port(); }

 private:
  Monitor() = default;
  std::unique_ptr<Metrics> metrics_;        // outlives the listener
  std::unique_ptr<HttpListener> listener_;  // destroyed first
};

// Reads VALIDATOR_METRICS_LISTEN: unset or empty gives no Monitor (null, and
// no socket); otherwise a Monitor for `servers` servers (described by `info`)
// listening there, or an
// error whose text names the variable and its value. VALIDATOR_HEALTH_WINDOW,
// when set, must be a whole number of seconds from 1 to 86400.
util::Result<std::unique_ptr<Monitor>> StartFromEnvironment(size_t servers, DaemonInfo info = {});

}  // namespace metrics
