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
  EXPECT_EQ(FormatPlusV(RedactConfig(TwoServers())),
            "&{Debug:false LogConfig:&{...} MaxRoutines:5 LuaFilePath: ValidatorID:vid "
            "Servers:[{ID:7 Name:one URL:https://a User:u Pass:*** ObfuscatedPass:} "
            "{ID:8 Name:two URL:https://b User: Pass:*** ObfuscatedPass:******}] "
            "RootCertificatePaths:[/a.pem /b.pem] Insecure:false Proxy: UpdateBatchSize:25 "
            "FileQueueLimit:25 UpdateMaxInterval:2 FileWait:0}");
  // A record that was not redacted never shows its passwords either.
  EXPECT_EQ(FormatPlusV(TwoServers()), FormatPlusV(RedactConfig(TwoServers())));
  Config empty;
  empty.Servers.clear();
  EXPECT_NE(FormatPlusV(empty).find(" Servers:[] RootCertificatePaths:[] "), std::string::npos);
}

TEST(ConfigRenderTest, V) {
  Server s;
  s.Name = "name";
  s.URL = "url";
  s.User = "user";
  s.Pass = "pwd";
  EXPECT_EQ(FormatV(s), "&{0 name url user *** }");
  s.Pass.clear();
  s.ObfuscatedPass = "abcd";
  s.ID = 3;
  EXPECT_EQ(FormatV(s), "&{3 name url user  ****}");
}

}  // namespace
}  // namespace conf
