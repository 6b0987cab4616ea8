#include "metrics/server_info.h"

#include <gtest/gtest.h>

namespace metrics {
namespace {

TEST(LabelURLTest, DropsCredentialsQueryAndFragment) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://transfer.example:8443/base", "https://transfer.example:8443/base"},
      {"http://localhost:40001", "http://localhost:40001"},
      {"https://user:s3cret@transfer.example/base", "https://transfer.example/base"},
      {"https://user@transfer.example", "https://transfer.example"},
      // The last "@" of the authority ends the user part; "@" in the path stays.
      {"https://us@er:p@ss@host:1/a@b", "https://host:1/a@b"},
      {"https://host/path?token=s3cret#frag", "https://host/path"},
      {"https://user:pw@host?x=1", "https://host"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      {"user:pw@host/x", "host/x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LabelURL(c.url), c.want);
  }
}

}  // namespace
}  // namespace metrics
