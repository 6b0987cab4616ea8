/*
 * Runs ParseListenAddress over a table of texts, good and bad. An entry with a family expects
 * success, and the family and port stored in the address are compared; one with family 0 expects
 * an error containing the given text.
 */
#include "metrics/listen_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace metrics {
namespace {

TEST(ParseListenAddress, AcceptsIpLiteralsAndRejectsTheRest) {
  struct Case {
    std::string text;
    int family;  // 0: an error is expected
    int port;
    std::string error;
  } cases[] = {
      {"127.0.0.1:9464", AF_INET, 9464, ""},
      {"0.0.0.0:1", AF_INET, 1, ""},
      {"[::1]:9464", AF_INET6, 9464, ""},
      {"[::]:65535", AF_INET6, 65535, ""},
      {"9464", 0, 0, "expected HOST:PORT"},
      {"", 0, 0, "expected HOST:PORT"},
      {"localhost:9464", 0, 0, "not an IPv4 address"},
      {"::1:9464", 0, 0, "not an IPv4 address"},
      {"[::1]", 0, 0, "the port must be"},
      {"[fe80::zz]:9464", 0, 0, "not an IPv6 address: fe80::zz"},
      {"127.0.0.1:0", 0, 0, "the port must be"},
      {"127.0.0.1:65536", 0, 0, "the port must be"},
      {"127.0.0.1:94a4", 0, 0, "the port must be"},
      {"127.0.0.1:", 0, 0, "the port must be"},
      {"127.0.0.1:-1", 0, 0, "the port must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    util::Result<ListenAddress> r = ParseListenAddress(c.text);
    if (c.family == 0) {
      ASSERT_FALSE(r.ok());
      // Matches only a part of the message, so the advice around it can be reworded without
      // breaking the table.
      EXPECT_NE(r.status().message().find(c.error), std::string::npos) << r.status().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->addr.ss_family, c.family);
    // The port sits in a different struct for each family and in network byte order, so it is
    // picked by family and converted by ntohs before comparing.
    const uint16_t port = c.family == AF_INET
                              ? reinterpret_cast<const sockaddr_in*>(&r->addr)->sin_port
                              : reinterpret_cast<const sockaddr_in6*>(&r->addr)->sin6_port;
    EXPECT_EQ(ntohs(port), c.port);
  }
}

}  // namespace
}  // namespace metrics
