// The bounds of the integer settings that size threads, memory or clocks: a
// value above its bound from any source is a decoding error naming the key.
#include "conf/config_ranges.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "conf/testsupport/config_fixtures.h"

namespace conf {
namespace {

class ConfigRangesTest : public testsupport::ConfigDirTest {};

TEST_F(ConfigRangesTest, ValuesAboveTheirBoundsAreDecodingErrors) {
  struct Case {
    const char* name;
    const char* file;      // the configuration file's text, or null
    const char* env_name;  // an environment variable, or null
    const char* env_value;
    const char* flag;  // MaxRoutines given on the command line, or null
    const char* want;  // substring of the error; empty when the value is accepted
  };
  const Case cases[] = {
      {"batch size of the report", "UpdateBatchSize: 4000000000000000000", nullptr, nullptr,
       nullptr,
       "decoding failed for key \"UpdateBatchSize\": 4000000000000000000 is out of range (at most "
       "100000)"},
      {"batch size at its bound", "UpdateBatchSize: 100000", nullptr, nullptr, nullptr, ""},
      {"batch size one above", "UpdateBatchSize: 100001", nullptr, nullptr, nullptr,
       "\"UpdateBatchSize\": 100001 is out of range"},
      {"batch size 0 and less still mean one record a send", "UpdateBatchSize: -5", nullptr,
       nullptr, nullptr, ""},
      {"interval of the report", "UpdateMaxInterval: 9300000000", nullptr, nullptr, nullptr,
       "decoding failed for key \"UpdateMaxInterval\": 9300000000 is out of range (at most "
       "31536000)"},
      {"interval from the environment", nullptr, "QUILLON_UPDATEMAXINTERVAL", "0x7fffffffffffffff",
       nullptr, "\"UpdateMaxInterval\": 9223372036854775807 is out of range"},
      {"interval of a year", "UpdateMaxInterval: 31536000", nullptr, nullptr, nullptr, ""},
      {"interval of a fraction above", "UpdateMaxInterval: 31536000.9", nullptr, nullptr, nullptr,
       ""},
      {"negative interval still means no timed sends", "UpdateMaxInterval: -9223372036854775808",
       nullptr, nullptr, nullptr, ""},
      {"workers in the file", "MaxRoutines: 1025", nullptr, nullptr, nullptr,
       "decoding failed for key \"MaxRoutines\": 1025 is out of range (at most 1024)"},
      {"workers from the flag", "MaxRoutines: 2", nullptr, nullptr, "100000",
       "\"MaxRoutines\": 100000 is out of range"},
      {"workers at the bound", nullptr, "QUILLON_MAXROUTINES", "1024", nullptr, ""},
      {"no workers", "MaxRoutines: 0", nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_dir() + "/validator.yaml");
    for (const char* n : kEnvNames) unsetenv(n);
    if (c.file) WriteConfigFile("yaml", c.file);
    if (c.env_name) setenv(c.env_name, c.env_value, 1);
    FlagOverrides flags;
    if (c.flag) flags.MaxRoutines = std::stoll(c.flag);
    auto r = GetConfig(flags, dirs());
    if (*c.want == '\0') {
      EXPECT_TRUE(r.ok()) << r.status().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.status().message().find(c.want), std::string::npos) << r.status().message();
    }
  }
}

TEST(OutOfRangeTest, EveryBoundedKeyInFieldOrder) {
  Config c;
  EXPECT_TRUE(OutOfRange(c).empty());
  c.MaxRoutines = kMaxMaxRoutines + 1;
  c.UpdateBatchSize = INT64_MAX;
  c.UpdateMaxInterval = kMaxUpdateMaxInterval + 1;
  c.FileWait = INT64_MAX;  // not bounded: only a date in the query
  std::vector<RangeError> errors = OutOfRange(c);
  ASSERT_EQ(3u, errors.size());
  EXPECT_EQ("MaxRoutines", errors[0].key);
  EXPECT_EQ("UpdateBatchSize", errors[1].key);
  EXPECT_EQ("9223372036854775807 is out of range (at most 100000)", errors[1].message);
  EXPECT_EQ("UpdateMaxInterval", errors[2].key);
}

}  // namespace
}  // namespace conf
