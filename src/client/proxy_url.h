// What a configured proxy value means for the HTTP client.
//
// A value that does not parse as an absolute URL (RFC 3986, with a scheme) is
// not a proxy: the client reports it and uses none. A URL whose scheme cannot
// carry the requests (not http, https, socks4, socks4a, socks5 or socks5h, in
// any letter case) is still the proxy that was configured: the client reports
// it and fails every request rather than send it around the proxy. Reasons
// never repeat the value, which may carry the proxy's password.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace client {

struct ProxyCheck {
  enum class Use {
    kNone,    // not a URL: no proxy
    kProxy,   // use the value as the proxy
    kRefuse,  // a URL that libcurl cannot use as a proxy: every request fails
  };
  Use use = Use::kNone;
  std::string reason;  // why the value is not used; empty for kProxy
};

// REQUIRES: `value` is not empty.
ProxyCheck CheckProxy(std::string_view value);

}  // namespace client
