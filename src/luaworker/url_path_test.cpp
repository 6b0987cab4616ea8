#include "luaworker/url_path.h"

#include <gtest/gtest.h>

#include <string>

namespace luaworker {
namespace {

TEST(UrlPathTest, Paths) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"http://host:8080/dir/a%20b.txt?x=1&y=2#frag", "/dir/a b.txt"},
      {"https://user:pw@host/a/b/", "/a/b/"},
      {"http://host", ""},
      {"http://host/", "/"},
      {"http://host?q", ""},
      {"http://host#f", ""},
      {"http://[::1]:80/v6", "/v6"},
      {"HTTP://Host/Case", "/Case"},
      {"webhdfs://nn:50070/webhdfs/v1/f", "/webhdfs/v1/f"},
      {"//host/net/path", "/net/path"},
      {"file:///var/data/x", "/var/data/x"},
      {"http:/no/authority", "/no/authority"},
      {"dir/file.txt", "dir/file.txt"},
      {"./a/../b", "./a/../b"},
      {"/abs/path?q#f", "/abs/path"},
      {"?only=query", ""},
      {"#only-fragment", ""},
      {"", ""},
      {"mailto:someone@example.com", ""},  // opaque
      {"urn:isbn:123", ""},
      {"a%2Fb%2fc", "a/b/c"},
      {"a%00b", std::string("a\0b", 3)},
      {"/%41%42", "/AB"},
      {"/plus+stays", "/plus+stays"},
      // Beyond RFC 3986 but found in real paths: kept as they are.
      {"http://host/with space/and\xc3\xa9", "/with space/and\xc3\xa9"},
      {"/a[1]/{b}|c^`\\\"<>", "/a[1]/{b}|c^`\\\"<>"},
      {"/p#frag#more", "/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    util::Result<std::string> got = UrlPath(c.url);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(c.want, got.value());
  }
}

TEST(UrlPathTest, Malformed) {
  const std::string cases[] = {
      "http://host/a%zz",       // malformed escape
      "http://host/a%2",        // truncated escape
      "/a%",                    // truncated escape
      "http://host/a\x01",      // control character
      std::string("/a\0b", 4),  // NUL
      "http://host/a\x7f",      // DEL
      "http://host/a\nb",       // line break
      "http://host:port/",      // port not digits
      "http://ho st/",          // blank in host
      "http://[::1/",           // unterminated IP literal
      "http://host/?%zz",       // malformed escape in the query
      ":no-scheme",             // empty scheme
      "1http://host/",          // scheme must start with a letter
      "a:b/c:d%",               // bad escape after an opaque part
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    util::Result<std::string> got = UrlPath(url);
    EXPECT_FALSE(got.ok()) << got.value();
  }
}

}  // namespace
}  // namespace luaworker
