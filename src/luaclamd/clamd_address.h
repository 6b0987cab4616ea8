// Where a clamd listens, as scripts name it: "unix:/run/clamav/clamd.ctl" (a
// unix socket path) or "tcp://host:port" (host a name, an IPv4 address or an
// IPv6 address in square brackets; the port is required).
//
// A host name is resolved once, when the address is parsed (getaddrinfo: a
// wait that the script's stop cannot end, as for socket.dns.toip); numeric
// hosts are not looked up.
//
// Thread-safety: pure values and functions.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "util/status.h"

namespace luaclamd {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;  // AF_UNIX, AF_INET or AF_INET6
  std::string text;        // as given

  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The address named by `text`, or an error "invalid clamd address 'TEXT':
// REASON" (a bad form, a path too long for a unix socket, a port outside 1 to
// 65535, a host that does not resolve).
util::Result<Address> ParseAddress(std::string_view text);

}  // namespace luaclamd
