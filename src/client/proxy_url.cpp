/*
 * Sorts a proxy value into use, refuse or ignore by its URL scheme: uriparser reads the value, the
 * scheme is copied out, and a fixed list decides. A failure before the list is reached gives
 * kNone.
 */
#include "client/proxy_url.h"

#include <uriparser/Uri.h>

#include <string>

#include "util/text.h"

namespace client {

ProxyCheck CheckProxy(std::string_view value) {
  // The parsed ranges and the error position point into this copy, so it must outlive both.
  const std::string text(value);
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error_pos) !=
      URI_SUCCESS) {
    const size_t at = error_pos != nullptr ? static_cast<size_t>(error_pos - text.data()) : 0;
    return {ProxyCheck::Use::kNone,
            "parse proxy URL: invalid character at offset " + std::to_string(at)};
  }
  const std::string scheme(uri.scheme.first != nullptr ? uri.scheme.first : "",
                           uri.scheme.first != nullptr
                               ? static_cast<size_t>(uri.scheme.afterLast - uri.scheme.first)
                               : 0);
  uriFreeUriMembersA(&uri);
  // The parser also accepts relative references, so a value such as "/path" gets this far without
  // a scheme.
  if (scheme.empty()) return {ProxyCheck::Use::kNone, "parse proxy URL: missing protocol scheme"};
  static constexpr const char* kSchemes[] = {"http",    "https",  "socks4",
                                             "socks4a", "socks5", "socks5h"};
  for (const char* s : kSchemes) {
    if (util::EqualsIgnoreCase(scheme, s)) return {ProxyCheck::Use::kProxy, ""};
  }
  return {ProxyCheck::Use::kRefuse, "proxyconnect: unsupported proxy scheme \"" + scheme + "\""};
}

}  // namespace client
