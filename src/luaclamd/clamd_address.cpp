/*
 * Turns an address text into a socket address ready for connect. ParseAddress picks the parser by
 * prefix, and each parser checks the form before it stores the socket address. Each refusal goes
 * through Invalid, which quotes the whole text given.
 */
#include "luaclamd/clamd_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>


namespace luaclamd {
namespace {

util::Result<Address> Invalid(std::string_view text, std::string_view why) {
  std::string message = "invalid clamd address '";
  message.append(text);
  message += "': ";
  message.append(why);
  return util::Result<Address>::Error(std::move(message));
}

util::Result<Address> ParseUnix(std::string_view text, std::string_view path) {
  Address a;
  a.text = std::string(text);
  sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&a.storage);
  if (path.empty()) return Invalid(text, "no socket path");
  if (path.find('\0') != std::string_view::npos) return Invalid(text, "a zero byte in the path");
  // `>=` keeps one byte for the terminating zero, which is already there because storage starts
  // zeroed.
  if (path.size() >= sizeof un->sun_path) return Invalid(text, "socket path too long");
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.data(), path.size());
  // Family field, path and terminator: where sun_path starts at byte 2, "/run/clamav/clamd.ctl"
  // (21 bytes) gives 2 + 21 + 1 = 24.
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  a.family = AF_UNIX;
  return a;
}

util::Result<Address> ParseTcp(std::string_view text, std::string_view rest) {
  std::string_view host;
  std::string_view port;
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Invalid(text, "no ']' after the IPv6 address");
    host = rest.substr(1, close - 1);
    // "[::1]:3310" has its closing bracket at 4: the host is "::1" and ":3310" is left.
    rest.remove_prefix(close + 1);
    if (rest.empty() || rest.front() != ':') return Invalid(text, "no port");
    port = rest.substr(1);
  } else {
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Invalid(text, "no port");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // "::1:3310" would split at its last colon, but could as well be all address, so it is refused
    // rather than guessed.
    if (host.find(':') != std::string_view::npos) {
      return Invalid(text, "an IPv6 address goes in square brackets");
    }
  }
  if (host.empty()) return Invalid(text, "no host");
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  // At most five digits fit an int, so stoi cannot throw; a malformed port becomes 0 and fails the
  // range check.
  int number = digits ? std::stoi(std::string(port)) : 0;
  if (number < 1 || number > 65535) return Invalid(text, "the port must be a number from 1 to 65535");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string host_text(host);
  std::string port_text(port);
  int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    return Invalid(text, rc == 0 ? "host not found" : ::gai_strerror(rc));
  }
  Address a;
  a.text = std::string(text);
  // Only the first address found is used; it is copied because freeaddrinfo releases the list.
  std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
  a.length = found->ai_addrlen;
  a.family = found->ai_family;
  ::freeaddrinfo(found);
  return a;
}

}  // namespace

util::Result<Address> ParseAddress(std::string_view text) {
  constexpr std::string_view kUnix = "unix:";
  constexpr std::string_view kTcp = "tcp://";
  if (text.substr(0, kUnix.size()) == kUnix) return ParseUnix(text, text.substr(kUnix.size()));
  if (text.substr(0, kTcp.size()) == kTcp) return ParseTcp(text, text.substr(kTcp.size()));
  return Invalid(text, "it must start with \"unix:\" or \"tcp://\"");
}

}  // namespace luaclamd
