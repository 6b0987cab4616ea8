// Test support for the configuration's tests: a private directory tree standing in for
// the installation (bin/ as the executable's directory, config/ beside it, and
// etc/ as the system directory, given to every load as dirs()), with the QUILLON_* environment variables and
// the flag overrides cleared around each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "conf/config.h"
#include "testing/temp_dir.h"

namespace testsupport {

class ConfigDirTest : public ::testing::Test {
 protected:
  static constexpr const char* kEnvNames[] = {
      "QUILLON_DEBUG",
      "QUILLON_MAXROUTINES",
      "QUILLON_LUAFILEPATH",
      "QUILLON_VALIDATORID",
      "QUILLON_INSECURE",
      "QUILLON_PROXY",
      "QUILLON_UPDATEBATCHSIZE",
      "QUILLON_FILEQUEUELIMIT",
      "QUILLON_UPDATEMAXINTERVAL",
      "QUILLON_FILEWAIT",
      "QUILLON_ROOTCERTIFICATEPATHS",
      "QUILLON_LOGCONFIG.FILENAME",
      "QUILLON_LOGCONFIG",
      "QUILLON_SERVERS",
      "QUILLON_LOGCONFIG.MAXSIZEMB",
  };

  void SetUp() override {
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(config_dir());
    std::filesystem::create_directories(system_dir());
    for (const char* name : kEnvNames) unsetenv(name);
  }

  void TearDown() override {
    for (const char* name : kEnvNames) unsetenv(name);
    std::error_code ec;
    std::filesystem::permissions(config_dir(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  std::string config_dir() const { return root_ + "/config"; }
  // The folders every load of these tests is given: bin/ as the executable's
  // directory, etc/ as the system's.
  conf::ConfigDirs dirs() const { return {root_ + "/bin", system_dir() + "/"}; }
  std::string system_dir() const { return root_ + "/etc"; }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Writes config/validator.<ext>.
  void WriteConfigFile(const std::string& ext, const std::string& text) {
    WriteFile(config_dir() + "/validator." + ext, text);
  }

  // Decodes the configuration with `flags`; fails the test on a decoding error.
  conf::Config MustGet(const conf::FlagOverrides& flags = {}) {
    auto c = conf::GetConfig(flags, dirs());
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? c.value() : conf::Config{};
  }

  TempDir tmp_{"conf-test"};
  std::string root_ = tmp_.path().string();
};

}  // namespace testsupport
