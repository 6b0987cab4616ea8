// ConfigureLogging from loaded settings: configuration file, environment and
// the defaults.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "conf/config.h"
#include "conf/testsupport/config_fixtures.h"
#include "log/log.h"
#include "testing/log_reset.h"

namespace logging {
namespace {

// Matches a time in whole seconds with Z or a numeric offset, such as 2024-05-06T07:08:09+02:00; a
// fraction of a second does not match. It is spliced into larger patterns, so its one group is
// counted there too.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";

// Sends everything written to `fd` into a temporary file until destroyed.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    // Text still buffered in stdio belongs to the old destination, so it is flushed before the
    // descriptor changes hands.
    std::fflush(nullptr);
    char tmpl[] = "/tmp/log_configure_capture.XXXXXX";
    file_ = mkstemp(tmpl);
    // Copied only now, because mkstemp writes the real name over the X characters of the template.
    path_ = tmpl;
    // The duplicate keeps the original destination open while `fd_` refers to the temporary file;
    // the destructor needs it to put things back.
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~Capture() {
    // Flushed while `fd_` still refers to the file; after the next line, buffered text would reach
    // the original destination instead.
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
    unlink(path_.c_str());
  }
  // A copy would restore and close the same descriptors a second time.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Reads through the path with a stream of its own, so the write offset of `file_` does not move
  // and it can be called repeatedly. It does not flush: text still held in a stdio buffer is not
  // seen.
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int fd_;
  int file_;
  int saved_;
  std::string path_;
};

// The logger's level and destination are shared by the whole process, so they are reset on both
// sides of each test. TearDown undoes SetUp in reverse order.
class LogConfigureTest : public testsupport::ConfigDirTest {
 protected:
  void SetUp() override {
    testsupport::ConfigDirTest::SetUp();
    testsupport::ResetLogging();
  }
  void TearDown() override {
    testsupport::ResetLogging();
    testsupport::ConfigDirTest::TearDown();
  }
  std::string LogPath(const std::string& name) const { return root_ + "/" + name; }
};

TEST_F(LogConfigureTest, WithoutLogConfigLinesGoToStandardOutput) {
  Capture out(STDOUT_FILENO);
  Capture err(STDERR_FILENO);
  testsupport::ResetLogging();
  conf::Settings settings = conf::InitConfig({}, dirs());  // no file: "Can't read config" on stderr
  ASSERT_TRUE(conf::ConfigureLogging(settings).ok());
  EXPECT_EQ(CurrentLevel(), Level::kInfo);
  Info("Validator stopped");
  // The match must cover the whole capture, so standard output holds this one line and nothing
  // else. Standard error is only searched, as the message there goes on after the colon.
  EXPECT_TRUE(std::regex_match(
      out.Text(), std::regex("time=\"" + kTime + "\" level=info msg=\"Validator stopped\"\n")))
      << out.Text();
  EXPECT_NE(err.Text().find("level=info msg=\"Can't read config: "), std::string::npos)
      << err.Text();
}

TEST_F(LogConfigureTest, FileSettingsChooseDestinationFormatAndLevel) {
  struct Case {
    const char* name;
    const char* format;
    bool debug;
    bool json;
  } cases[] = {
      {"json with debug", "json", true, true},
      {"JSON in capitals is text", "JSON", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = LogPath(std::string(c.format) + ".log");
    WriteConfigFile("yaml", std::string("Debug: ") + (c.debug ? "true" : "false") +
                                "\nLogConfig:\n  Filename: " + path + "\n  Format: " + c.format +
                                "\n");
    // The logger is not reset between the cases, so the second also shows that Debug: false takes
    // back the debug level of the first.
    ASSERT_TRUE(conf::ConfigureLogging(conf::InitConfig({}, dirs())).ok());
    Debug("Sending shutdown signal...");
    Info("Got files", {Field("ResultCount", 2)});
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.find("Sending shutdown signal...") != std::string::npos, c.debug) << text;
    if (c.json) {
      // With debug on, the file holds two JSON lines, which are not one document together. The
      // last "{" starts the last line's object, as that object has no nested one.
      std::string last = text.substr(text.rfind('{'));
      ASSERT_TRUE(nlohmann::json::accept(last)) << last;
      EXPECT_EQ(nlohmann::json::parse(last)["ResultCount"], 2);
    } else {
      EXPECT_NE(text.find("level=info msg=\"Got files\" ResultCount=2\n"), std::string::npos)
          << text;
    }
  }
}

TEST_F(LogConfigureTest, EnvironmentDestinationWinsAndMissingFilenameIsStandardOutput) {
  WriteConfigFile("yaml", "LogConfig:\n  Format: json\n");
  {
    Capture out(STDOUT_FILENO);
    ASSERT_TRUE(conf::ConfigureLogging(conf::InitConfig({}, dirs())).ok());
    Info("to stdout");
    // Accepting the whole capture as one JSON document also proves that a single line was written.
    EXPECT_TRUE(nlohmann::json::accept(out.Text())) << out.Text();
  }
  const std::string path = LogPath("env.log");
  // The variable's name is the prefix plus the key path in capitals, dot included. Only the
  // destination comes from it; the format is still the file's json, as the last check expects.
  setenv("QUILLON_LOGCONFIG.FILENAME", path.c_str(), 1);
  ASSERT_TRUE(conf::ConfigureLogging(conf::InitConfig({}, dirs())).ok());
  Info("to file");
  EXPECT_NE(ReadFile(path).find(R"("msg":"to file")"), std::string::npos);
}

TEST_F(LogConfigureTest, UnopenableFileKeepsTheInitialState) {
  // The directory "missing" does not exist, so opening fails. Debug and json are set to differ
  // from the initial state, which would show if either were applied.
  WriteConfigFile("yaml", "Debug: true\nLogConfig:\n  Filename: " + LogPath("missing/x.log") +
                              "\n  Format: json\n");
  Capture err(STDERR_FILENO);
  testsupport::ResetLogging();
  EXPECT_FALSE(conf::ConfigureLogging(conf::InitConfig({}, dirs())).ok());
  EXPECT_EQ(CurrentLevel(), Level::kInfo);
  Debug("hidden");
  Info("shown");
  // Exactly two text lines: "hidden" is dropped at level info. The fields come out as error, then
  // file, although ConfigureLogging passes file first.
  EXPECT_TRUE(std::regex_match(
      err.Text(),
      std::regex("time=\"" + kTime +
                 "\" level=warning msg=\"Log file cannot be opened, the log goes to standard "
                 "error\" error=\"open [^\"]*/missing/x.log: No such file or directory\" file=[^ ]*/missing/x.log\n"
                 "time=\"" +
                 kTime + "\" level=info msg=shown\n")))
      << err.Text();
}

// VALIDATOR_LOG_LEVEL drops the lines below it, whatever Debug says.
TEST_F(LogConfigureTest, LevelVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    bool debug;
    std::vector<std::string> want;  // levels of the lines written, after any warning
    bool want_warning;
  };
  const Case cases[] = {
      {nullptr, false, {"error", "warning", "info"}, false},
      {nullptr, true, {"error", "warning", "info", "debug"}, false},
      {"", true, {"error", "warning", "info", "debug"}, false},
      {"error", true, {"error"}, false},
      {"warning", false, {"error", "warning"}, false},
      {"WARNING", false, {"error", "warning"}, false},
      {"info", true, {"error", "warning", "info"}, false},
      {"debug", false, {"error", "warning", "info", "debug"}, false},
      {"verbose", false, {"error", "warning", "info"}, true},
      {"warn", true, {"error", "warning", "info", "debug"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const std::string path = LogPath("level.log");
    // All cases share one path; without this, lines of an earlier case could be counted in the
    // next.
    std::filesystem::remove(path);
    WriteConfigFile("yaml", std::string("Debug: ") + (c.debug ? "true" : "false") +
                                "\nLogConfig:\n  Filename: " + path + "\n  Format: json\n");
    if (c.value) {
      setenv("VALIDATOR_LOG_LEVEL", c.value, 1);
    } else {
      unsetenv("VALIDATOR_LOG_LEVEL");
    }
    ASSERT_TRUE(conf::ConfigureLogging(conf::InitConfig({}, dirs())).ok());
    // ConfigureLogging has already read the variable, so removing it leaves the level in force and
    // keeps it from later tests.
    unsetenv("VALIDATOR_LOG_LEVEL");
    Error("e");
    Warning("w");
    Info("i");
    Debug("d");
    testsupport::ResetLogging();
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    // ConfigureLogging writes the warning after switching to the new file, so it is the first line
    // there. It is removed so that `want` lists just the four calls above: "warn" with debug gives
    // five lines, of which four remain.
    if (c.want_warning) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0]["msg"], "VALIDATOR_LOG_LEVEL is not a level, it is ignored");
      EXPECT_EQ(lines[0]["value"], c.value);
      lines.erase(lines.begin());
    }
    std::vector<std::string> levels;
    for (const nlohmann::json& l : lines) levels.push_back(l["level"]);
    EXPECT_EQ(levels, c.want);
  }
}

TEST_F(LogConfigureTest, UndecodableLogConfigChangesNothing) {
  WriteConfigFile("yaml", "Debug: false\n");
  const std::string path = LogPath("first.log");
  setenv("QUILLON_LOGCONFIG.FILENAME", path.c_str(), 1);
  ASSERT_TRUE(conf::ConfigureLogging(conf::InitConfig({}, dirs())).ok());
  // Text where a section belongs makes DecodeLogConfig fail, and ConfigureLogging returns before
  // it applies the new file name or Debug.
  setenv("QUILLON_LOGCONFIG", "not-a-record", 1);
  setenv("QUILLON_LOGCONFIG.FILENAME", LogPath("second.log").c_str(), 1);
  setenv("QUILLON_DEBUG", "true", 1);
  EXPECT_FALSE(conf::ConfigureLogging(conf::InitConfig({}, dirs())).ok());
  EXPECT_EQ(CurrentLevel(), Level::kInfo);
  Info("still first");
  EXPECT_NE(ReadFile(path).find("msg=\"still first\""), std::string::npos);
  // The second file is not even created, so the failure came before any attempt to open it.
  EXPECT_FALSE(std::filesystem::exists(LogPath("second.log")));
}

TEST_F(LogConfigureTest, RotationSizeComesFromMaxSizeMB) {
  // A section without MaxSizeMB gives 0, which means 100 megabytes.
  struct Case {
    const char* size_line;
    bool refused;
  } cases[] = {{"  MaxSizeMB: 1\n", true}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size_line);
    const std::string path = LogPath(c.refused ? "one.log" : "default.log");
    WriteConfigFile(
        "yaml", "LogConfig:\n  Filename: " + path + "\n  EnableLogRotation: true\n" + c.size_line);
    ASSERT_TRUE(conf::ConfigureLogging(conf::InitConfig({}, dirs())).ok());
    // Starts after the configuration, so that only what the oversized write reports is captured.
    Capture err(STDERR_FILENO);
    // One megabyte is 1048576 bytes here, so 1100000 bytes of data exceed a limit of 1 but fit
    // easily into the default.
    Info("big", {Field("data", std::string(1100000, 'x'))});
    if (c.refused) {
      EXPECT_NE(err.Text().find("exceeds maximum file size 1048576\n"), std::string::npos)
          << err.Text();
    } else {
      EXPECT_EQ(err.Text(), "");
      EXPECT_GT(std::filesystem::file_size(path), 1100000u);
    }
  }
}

}  // namespace
}  // namespace logging
