// HOST:PORT listen addresses: "127.0.0.1:9464", "[::1]:9464", "0.0.0.0:9464".
// Only numeric IPv4 and IPv6 literals: no name is looked up.
//
// Thread-safety: pure functions.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string_view>

#include "util/status.h"

namespace metrics {

struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Parses `text`. The error says what is wrong with it (not naming a source).
util::Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace metrics
