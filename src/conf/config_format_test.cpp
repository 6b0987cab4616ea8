// Masking and the log renderings of the records.
#include <gtest/gtest.h>

#include "conf/config.h"

namespace conf {
namespace {

Config TwoServers() {
  Config c;
  c.ValidatorID = "vid";
  c.RootCertificatePaths = {"/a.pem", "/b.pem"};
  Server a;
  a.ID = 7;
  a.Name = "one";
  a.URL = "https://a";
  a.User = "u";
  a.Pass = "abc";
  Server b;
  b.ID = 8;
  b.Name = "two";
  b.URL = "https://b";
  b.ObfuscatedPass = "0a0b0c";
  b.Pass = "h\xc3\xa9";  // three bytes
  c.Servers = {a, b};
  return c;
}

TEST(ConfigRedactTest, MasksEveryPasswordByteForByteAndLeavesTheOriginal) {
  Config c = TwoServers();
  Config r = RedactConfig(c);
  ASSERT_EQ(r.Servers.size(), 2u);
  EXPECT_EQ(r.Servers[0].Pass, "***");
  EXPECT_EQ(r.Servers[0].ObfuscatedPass, "");
  EXPECT_EQ(r.Servers[1].Pass, "***");
  EXPECT_EQ(r.Servers[1].ObfuscatedPass, "******");
  EXPECT_EQ(r.Servers[0].Name, "one");
  EXPECT_EQ(r.Servers[1].URL, "https://b");
  EXPECT_EQ(r.RootCertificatePaths, c.RootCertificatePaths);
  EXPECT_EQ(c.Servers[0].Pass, "abc");
  EXPECT_EQ(c.Servers[1].ObfuscatedPass, "0a0b0c");
}

TEST(ConfigRenderTest, PlusV) {
  EXPECT_EQ(ConfigForLog(RedactConfig(TwoServers())),
            "&{Debug:false LogConfig:&{...} MaxRoutines:5 LuaFilePath: ValidatorID:vid "
            "Servers:[{ID:7 Name:one URL:https://a User:u Pass:*** ObfuscatedPass:} "
            "{ID:8 Name:two URL:https://b User: Pass:*** ObfuscatedPass:******}] "
            "RootCertificatePaths:[/a.pem /b.pem] Insecure:false Proxy: UpdateBatchSize:25 "
            "FileQueueLimit:25 UpdateMaxInterval:2 FileWait:0}");
  // A record that was not redacted never shows its passwords either.
  EXPECT_EQ(ConfigForLog(TwoServers()), ConfigForLog(RedactConfig(TwoServers())));
  Config empty;
  empty.Servers.clear();
  EXPECT_NE(ConfigForLog(empty).find(" Servers:[] RootCertificatePaths:[] "), std::string::npos);
}

TEST(ConfigRenderTest, V) {
  Server s;
  s.Name = "name";
  s.URL = "url";
  s.User = "user";
  s.Pass = "pwd";
  EXPECT_EQ(ServerForLog(s), "&{0 name url user *** }");
  s.Pass.clear();
  s.ObfuscatedPass = "abcd";
  s.ID = 3;
  EXPECT_EQ(ServerForLog(s), "&{3 name url user  ****}");
}

TEST(ConfigMaskUrlTest, PasswordOfTheUserInformation) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://user:secret@host/", "http://user:***@host/"},
      {"https://user:se:cr@et@host:8443/base?q=a@b#f", "https://user:***@host:8443/base?q=a@b#f"},
      {"http://user@host/", "http://user@host/"},
      {"http://host:8080/path@x", "http://host:8080/path@x"},
      {"http://:secret@host", "http://:***@host"},
      {"user:secret@proxy:3128", "user:***@proxy:3128"},
      {"proxy:3128", "proxy:3128"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MaskUrlPassword(c.url), c.want);
  }
  EXPECT_EQ(MaskUrlPasswords("list [http://a:b@h1/ x https://c:dd@h2] and ftp://e@h3 or "
                             "\"socks5://f:g@h4\""),
            "list [http://a:***@h1/ x https://c:***@h2] and ftp://e@h3 or \"socks5://f:***@h4\"");
}

TEST(ConfigRenderTest, UrlPasswordsAreMasked) {
  Config c = TwoServers();
  c.Servers[0].URL = "https://u:url-secret@a/";
  c.Proxy = "http://p:proxy-secret@proxy:3128";
  const std::string plus = ConfigForLog(RedactConfig(c));
  EXPECT_NE(plus.find("URL:https://u:***@a/ "), std::string::npos) << plus;
  EXPECT_NE(plus.find(" Proxy:http://p:***@proxy:3128 "), std::string::npos) << plus;
  EXPECT_EQ(ServerForLog(c.Servers[0]), "&{7 one https://u:***@a/ u *** }");
  for (const std::string& text : {plus, ServerForLog(c.Servers[0])}) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace conf
