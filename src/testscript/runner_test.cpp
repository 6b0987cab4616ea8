/*
 * Runs Start and SimulatedRecord on real files and checks the effects: the text a script writes to
 * out.txt, the captured log entries, or the exit code and error output of a child process. The
 * script's path travels through an environment variable, so it has to be set before Start is
 * called, and TearDown clears it for the next test. Start joins the worker before it returns, so
 * the output can be read right after the call.
 */
#include "testscript/runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace testscript {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;

// The configured script comes from QUILLON_LUAFILEPATH; the script writes what
// it sees into a file of the test's temporary directory.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style runs the test binary again for each death test instead of going on from a plain
    // fork, which suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected sizes in the tests below rest on these 1500 bytes.
    data_ = dir_.Write("data.bin", std::string(1500, 'd'));
    out_ = (dir_.path() / "out.txt").string();
  }
  void TearDown() override {
    unsetenv("QUILLON_LUAFILEPATH");
    unsetenv("QUILLON_MAXROUTINES");
  }

  // Configures `body` as the script, with `out` (a file opened for writing)
  // available to it.
  void UseScript(const std::string& body) {
    std::string script = "local out = io.open('" + out_ + "', 'a')\n" + body + "\nout:close()\n";
    setenv("QUILLON_LUAFILEPATH", dir_.Write("validate.lua", script).c_str(), 1);
  }
  std::string Output() const {
    // A file that was never created reads as "", just like an empty one.
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  api::FileTransferStatistic Flags(const std::string& path, int64_t server_id = 0,
                                   const std::string& server_name = "") {
    api::FileTransferStatistic f;
    f.Path = path;
    f.ServerId = server_id;
    f.ServerName = server_name;
    return f;
  }

  TempDir dir_;
  std::string data_;
  std::string out_;
};

// pairs has no defined order, so the keys are sorted to give a comparable text. tostring is needed
// because write accepts only strings and numbers, and NewFile is a boolean.
constexpr char kPrintEnv[] =
    "local keys = {}\n"
    "for k in pairs(env) do keys[#keys + 1] = k end\n"
    "table.sort(keys)\n"
    "for _, k in ipairs(keys) do out:write(k, '=', tostring(env[k]), '\\n') end\n";

TEST_F(RunnerTest, ScriptSeesTheSimulatedRecord) {
  UseScript(kPrintEnv);
  Start(Flags(data_), {});
  // Elapsed is 1500 * 1024 = 1536000. Fields that SimulatedRecord does not set, such as ErrorCode
  // and StartOffset, show their defaults.
  EXPECT_EQ(
      "ByteLost=0\n"
      "BytesContiguous=1500\n"
      "BytesProcessed=0\n"
      "BytesWritten=1500\n"
      "Elapsed=1536000\n"
      "ErrorCode=0\n"
      "ErrorDescription=\n"
      "FileId=209ca322-e277-4314-b93c-340c6e80a229\n"
      "LocalId=1\n"
      "NewFile=true\n"
      "Path=" +
          data_ +
          "\n"
          "ServerId=0\n"
          "ServerName=\n"
          "SessionUuid=e4585523-4431-4d9e-9bd2-108217439c34\n"
          "Size=1500\n"
          "StartOffset=0\n"
          "Status=validating\n",
      Output());
}

TEST_F(RunnerTest, ServerFlagsReachEnvAndTheLog) {
  LogCapture log;
  UseScript(
      "out:write(env.ServerId, ' ', env.ServerName)\n"
      "update_status('error', 0, 'bad')\n"
      "kqlog('checked')\n");
  Start(Flags(data_, 3, "east"), {});
  EXPECT_EQ("3 east", Output());
  std::vector<nlohmann::json> updates = log.WithMessage("Updating status");
  ASSERT_EQ(1u, updates.size());
  EXPECT_EQ(3, updates[0]["ServerId"]);
  EXPECT_EQ("error", updates[0]["Status"]);
  EXPECT_EQ("bad", updates[0]["ErrorDescription"]);
  EXPECT_EQ(kFileId, updates[0]["FileId"]);
  // The script passes only a text to kqlog, so the ServerId in this entry comes from the record
  // being processed.
  std::vector<nlohmann::json> checked = log.WithMessage("checked");
  ASSERT_EQ(1u, checked.size());
  EXPECT_EQ(3, checked[0]["ServerId"]);
}

TEST_F(RunnerTest, ManyUpdatesAreDrained) {
  LogCapture log;  // keeps the 500 log lines out of the test output
  // Far more records than the update queue holds.
  UseScript("for i = 1, 500 do update_status('validating', i) end\nout:write('done')");
  Start(Flags(data_), {});
  // The script writes this after its loop, so it got through all 500 calls, 490 more than the
  // queue has room for.
  EXPECT_EQ("done", Output());
}

TEST_F(RunnerTest, FailingScriptIsLoggedAndTheRunStillSucceeds) {
  LogCapture log;
  UseScript("local x = = 1");
  Start(Flags(data_), {});
  std::vector<nlohmann::json> errors = log.WithMessage(
      "Lua Processing failed on \"" + data_ + "\" - \"<string>:2: unexpected symbol near '='\"");
  EXPECT_EQ(1u, errors.size());
}

TEST_F(RunnerTest, DirectoryIsLookedUpButNotOpened) {
  UseScript("out:write(env.Path, ' ', env.Size, ' ', env.Elapsed)");
  Start(Flags(dir_.path().string()), {});
  // A directory's size depends on the file system, so the expected text is built from stat and not
  // from literals.
  struct stat st;
  ASSERT_EQ(0, ::stat(dir_.path().c_str(), &st));
  EXPECT_EQ(dir_.path().string() + " " + std::to_string(st.st_size) + " " +
                std::to_string(st.st_size * 1024),
            Output());
}

TEST_F(RunnerTest, SymbolicLinkIsFollowed) {
  std::filesystem::create_symlink(data_, dir_.path() / "link");
  UseScript("out:write(env.Path, ' ', env.Size)");
  std::string link = (dir_.path() / "link").string();
  Start(Flags(link), {});
  // Path stays the link as it was given, while 1500 is the size of the target. The link's own size
  // would be the length of the path it stores.
  EXPECT_EQ(link + " 1500", Output());
}

TEST_F(RunnerTest, FileThatCannotBeLookedUpEndsTheProcess) {
  UseScript("out:write('ran')");
  // With an empty path nothing stands between "stat " and the colon. The pattern only has to match
  // somewhere in the child's error output.
  EXPECT_EXIT((Start(Flags(""), {})), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Unable to open file\" error=\"stat : No such file or directory\"");
  std::string missing = (dir_.path() / "missing").string();
  EXPECT_EXIT((Start(Flags(missing), {})), ::testing::ExitedWithCode(1), "Unable to open file");
  EXPECT_EQ("", Output());  // the script never ran
}

TEST_F(RunnerTest, UnreadableScriptEndsTheProcess) {
  // Set directly, since UseScript would create the file it points to. The configuration still
  // decodes, so the run fails later, when the script is read.
  setenv("QUILLON_LUAFILEPATH", "/nonexistent-dir/validate.lua", 1);
  EXPECT_EXIT((Start(Flags(data_), {})), ::testing::ExitedWithCode(1),
              "Error: open /nonexistent-dir/validate.lua: No such file or directory");
}

TEST_F(RunnerTest, UndecodableConfigurationEndsTheProcess) {
  UseScript("out:write('ran')");
  // The script is valid, so this value alone makes GetConfig fail, before Start has created a
  // queue or a thread.
  setenv("QUILLON_MAXROUTINES", "many", 1);
  EXPECT_EXIT((Start(Flags(data_), {})), ::testing::ExitedWithCode(1), "level=fatal msg=\"Error: ");
  EXPECT_EQ("", Output());
}

TEST(SimulatedRecordTest, OnlyTheFlagFieldsAreTakenFromTheInput) {
  TempDir dir;
  api::FileTransferStatistic in;
  in.Path = dir.Write("f", "12345");
  in.ServerId = 2;
  in.ServerName = "west";
  // None of these three values may come through: FileId and Status are replaced by fixed texts,
  // and want leaves ErrorCode at its default, so a copied 9 would break the comparison.
  in.FileId = "ignored";
  in.ErrorCode = 9;
  in.Status = "ignored";
  api::FileTransferStatistic want;
  want.BytesContiguous = 5;
  want.BytesWritten = 5;
  want.Elapsed = 5120;
  want.FileId = kFileId;
  want.LocalId = 1;
  want.NewFile = true;
  want.Path = in.Path;
  want.SessionUuid = kSessionUuid;
  want.Size = 5;
  want.Status = "validating";
  want.ServerId = 2;
  want.ServerName = "west";
  EXPECT_EQ(want, SimulatedRecord(in));
}

}  // namespace
}  // namespace testscript
