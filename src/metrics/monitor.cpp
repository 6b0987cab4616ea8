#include "metrics/monitor.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>
#include <cstdlib>
#include <cstring>

#include "metrics/exposition.h"

namespace metrics {

util::Result<std::unique_ptr<Monitor>> Monitor::Start(std::unique_ptr<Metrics> m,
                                                      const ListenAddress& where,
                                                      std::chrono::seconds health_window) {
  using R = util::Result<std::unique_ptr<Monitor>>;
  std::unique_ptr<Monitor> mon(new Monitor());
  mon->metrics_ = std::move(m);
  // Moving mon moves only the owning pointers, so this address stays valid for the handler after
  // the return.
  const Metrics* metrics = mon->metrics_.get();
  auto handler = [metrics, health_window](std::string_view path) {
    HttpAnswer a;
    if (path == "/metrics") {
      a.content_type = kTextContentType;
      a.body = RenderText(*metrics);
    } else if (path == "/healthz") {
      Health h = CheckHealth(*metrics, std::chrono::steady_clock::now(), health_window);
      a.status = h.ok ? 200 : 503;
      a.body = h.text;
    } else {
      a.status = 404;
      a.body = "not found\n";
    }
    return a;
  };
  util::Result<std::unique_ptr<HttpListener>> l = HttpListener::Start(where, std::move(handler));
  if (!l.ok()) return R(l.status());
  mon->listener_ = std::move(l).value();
  return R(std::move(mon));
}

util::Result<std::unique_ptr<Monitor>> StartFromEnvironment(size_t servers, DaemonInfo info) {
  using R = util::Result<std::unique_ptr<Monitor>>;
  const char* value = std::getenv(kListenVariable);
  if (value == nullptr || *value == '\0') return R(std::unique_ptr<Monitor>());
  util::Result<ListenAddress> where = ParseListenAddress(value);
  if (!where.ok()) {
    return R::Error(fmt::format("{}=\"{}\": {}", kListenVariable, value, where.status().message()));
  }
  std::chrono::seconds window(60);
  if (const char* w = std::getenv(kHealthWindowVariable); w != nullptr && *w != '\0') {
    long long n = 0;
    auto [end, ec] = std::from_chars(w, w + std::strlen(w), n);
    if (ec != std::errc() || *end != '\0' || n < 1 || n > 86400) {
      return R::Error(fmt::format("{}=\"{}\": expected whole seconds from 1 to 86400",
                                  kHealthWindowVariable, w));
    }
    window = std::chrono::seconds(n);
  }
  R mon = Monitor::Start(std::make_unique<Metrics>(servers, std::move(info)), where.value(), window);
  if (!mon.ok()) {
    return R::Error(fmt::format("{}=\"{}\": cannot listen: {}", kListenVariable, value,
                                mon.status().message()));
  }
  return mon;
}

}  // namespace metrics
