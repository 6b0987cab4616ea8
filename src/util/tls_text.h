// The error text for a TLS peer that offers only protocol versions older than
// 1.2, which every TLS connection of the executable refuses (TLS 1.0 and 1.1
// are deprecated). Shared by the HTTP clients, so that they say it alike.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// When `handshake_error` (the TLS library's text for a failed handshake) says
// that the peer and this side have no protocol version in common, the error
// to report instead: it names the versions and keeps the library's text.
std::optional<std::string> TlsVersionError(std::string_view handshake_error);

}  // namespace util
