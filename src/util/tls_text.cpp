#include "util/tls_text.h"

namespace util {

std::optional<std::string> TlsVersionError(std::string_view handshake_error) {
  // OpenSSL's texts: the peer's alert when it has no version of ours, and our
  // own refusal of the version it chose.
  for (std::string_view sign : {"alert protocol version", "unsupported protocol"}) {
    if (handshake_error.find(sign) != std::string_view::npos) {
      return "tls: the server offers neither TLS 1.2 nor TLS 1.3 (TLS 1.0 and 1.1 are refused): " +
             std::string(handshake_error);
    }
  }
  return std::nullopt;
}

}  // namespace util
