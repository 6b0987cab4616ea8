#include "servicemgr/handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/temp_dir.h"

namespace servicemgr {
namespace {

TEST(ResultTextTest, Marks) {
  EXPECT_EQ(ResultText("Install ", "Quillon Offpath Validation Daemon", true),
            "Install Quillon Offpath Validation Daemon:\t\t\t\t\t[  \x1b[32mOK\x1b[0m  ]");
  EXPECT_EQ(ResultText("Stopping ", "Quillon Offpath Validation Daemon", false),
            "Stopping Quillon Offpath Validation Daemon:\t\t\t\t\t[\x1b[31mFAILED\x1b[0m]");
}

class ChooseKindTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return dir_.File(name); }
  void MakeDir(const char* name) { ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0); }
  void MakeFile(const char* name) { dir_.Write(name, "x"); }

  testsupport::TempDir dir_{"servicemgr-kind"};
};

TEST_F(ChooseKindTest, Machines) {
  // Nothing there: System V.
  EXPECT_EQ(ChooseKind(Path("systemd"), Path("initctl")), Kind::kSystemV);
  // initctl alone: upstart.
  MakeFile("initctl");
  EXPECT_EQ(ChooseKind(Path("systemd"), Path("initctl")), Kind::kUpstart);
  // A file where the systemd directory belongs does not count.
  MakeFile("systemd-file");
  EXPECT_EQ(ChooseKind(Path("systemd-file"), Path("initctl")), Kind::kUpstart);
  // The systemd directory wins over initctl.
  MakeDir("systemd");
  EXPECT_EQ(ChooseKind(Path("systemd"), Path("initctl")), Kind::kSystemd);
  EXPECT_EQ(ChooseKind(Path("systemd"), Path("no-initctl")), Kind::kSystemd);
}

TEST(HandleTest, NameWordsJoined) {
  EXPECT_EQ(Handle("quillon-validator", "d", {}).name(), "quillon-validator");
  EXPECT_EQ(Handle("  quillon  offpath\tvalidator ", "d", {}).name(), "quillon_offpath_validator");
}

}  // namespace
}  // namespace servicemgr
