/*
 * Turns HOST:PORT text into a socket address ready for bind: the text is split at its last colon,
 * the port is checked first, and then the host is parsed as bracketed IPv6 or plain IPv4.
 */
#include "metrics/listen_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

namespace metrics {

util::Result<ListenAddress> ParseListenAddress(std::string_view text) {
  // The last colon is the one before the port even in IPv6: [::1]:9464 splits into [::1] and 9464,
  // while [::1] alone leaves 1] as the port and is refused below.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return util::Result<ListenAddress>::Error("expected HOST:PORT, such as 127.0.0.1:9464");
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so comparing `end` refuses 94a4,
  // which would otherwise pass as 94.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535) {
    return util::Result<ListenAddress>::Error("the port must be a number from 1 to 65535");
  }
  ListenAddress out;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    std::string h(host.substr(1, host.size() - 2));
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
    if (inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) != 1) {
      return util::Result<ListenAddress>::Error("not an IPv6 address: " + h);
    }
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  std::string h(host);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out.addr);
  if (inet_pton(AF_INET, h.c_str(), &a4->sin_addr) != 1) {
    return util::Result<ListenAddress>::Error(
        "not an IPv4 address (write IPv6 addresses in brackets, such as [::1]:9464): " + h);
  }
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  out.len = sizeof(sockaddr_in);
  return out;
}

}  // namespace metrics
