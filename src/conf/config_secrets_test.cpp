// Decoding errors never show a secret: not the value of Pass, ObfuscatedPass
// or Proxy, and no URL password.
#include <gtest/gtest.h>

#include <string>

#include "conf/config.h"
#include "conf/testsupport/config_fixtures.h"

namespace conf {
namespace {

class ConfigSecretsTest : public testsupport::ConfigDirTest {};

TEST_F(ConfigSecretsTest, DecodingErrorsHideSecrets) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // part of the error
  };
  const Case cases[] = {
      {"Pass as a map", "Servers:\n- Name: a\n  Pass: {k: sekrit}\n",
       "decoding failed for key \"Servers[0].Pass\": cannot convert a map to text (the value of a "
       "secret is not shown)"},
      {"ObfuscatedPass as a list", "Servers:\n- Name: a\n  Pass: p\n  ObfuscatedPass: [sekrit]\n",
       "key \"Servers[0].ObfuscatedPass\": cannot convert a list to text"},
      {"Proxy as a list", "Proxy: [http://u:sekrit@proxy:3128]\nServers:\n- Pass: p\n",
       "key \"Proxy\": cannot convert a list to text"},
      {"server entry that is not a record", "Servers:\n- [Pass, sekrit]\n- [{Pass: sekrit}]\n",
       "key \"Servers[0]\": cannot decode a list (not shown: it may hold a password) as a record"},
      {"server list that is not a list", "Servers: sekrit\n",
       "key \"Servers\": cannot decode text (not shown: it may hold a password) as a list of "
       "records"},
      {"URL as a list", "Servers:\n- URL: [http://u:sekrit@host/]\n  Pass: p\n",
       "http://u:***@host/"},
      {"URL password in another key",
       "ValidatorID: {id: http://u:sekrit@host}\nServers:\n- Pass: p\n", "http://u:***@host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfigFile("yaml", c.yaml);
    util::Result<Config> r = GetConfig({}, dirs());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find(c.want), std::string::npos) << r.status().message();
    EXPECT_EQ(r.status().message().find("sekrit"), std::string::npos) << r.status().message();
  }
}

}  // namespace
}  // namespace conf
