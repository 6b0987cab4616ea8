/*
 * Drives the logger through its public calls and checks the bytes that reach log files, redirected
 * standard streams, a pipe and pseudo-terminals. The logger is process-wide state, so the fixture
 * resets it before and after each case. A case that redirects a standard stream does so first and
 * only then resets or configures the logger, because the layout depends on what the descriptor is
 * at that point. The threaded cases tag each entry with a thread and a counter, then check that
 * every line is whole and that the expected number arrived.
 */
#include "log/log.h"
#include "testing/log_reset.h"
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>


namespace logging {
namespace {

namespace fs = std::filesystem;

// The zone is a capture group, so in a pattern that starts with this one the pattern's own groups
// begin at 2.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The final line feed adds no empty entry: "a\nb\n" gives two lines, and so does "a\nb".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sends everything written to `fd` into a temporary file until destroyed.
class FdCapture {
 public:
  // Flushing first sends text still buffered in stdio to the old destination instead of into the
  // capture.
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    // mkstemp writes the chosen name over the X's, so this must be a writable array; path_ is
    // copied from it afterwards.
    char tmpl[] = "/tmp/log_test_capture.XXXXXX";
    file_ = mkstemp(tmpl);
    path_ = tmpl;
    // The duplicate keeps the original destination open while fd_ points at the file; the
    // destructor needs it to put things back.
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~FdCapture() {
    // Buffered stdio text belongs to the capture, so it is flushed before fd_ is restored.
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
    unlink(path_.c_str());
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  // Opens the file afresh by its path, so reading does not move the offset that fd_ writes at, and
  // the capture can go on afterwards.
  std::string Text() const { return ReadFile(path_); }

 private:
  int fd_;
  int file_;
  int saved_;
  std::string path_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::ResetLogging(); }
  // Runs before the fixture's members are destroyed, so the logger is reset while the temporary
  // directory is still there.
  void TearDown() override { testsupport::ResetLogging(); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Appending to one file without rotation; the other settings keep their LogConfig defaults.
  static LogConfig Plain(const std::string& format = "text") {
    LogConfig c;
    c.EnableLogRotation = false;
    c.Format = format;
    return c;
  }

  testsupport::TempDir tmp_{"log-test"};
  // Read from tmp_, so it has to be declared after it: members are initialised in order of
  // declaration.
  std::string dir_ = tmp_.path().string();
};

TEST_F(LoggerTest, InitialStateWritesInfoToStandardError) {
  FdCapture err(STDERR_FILENO);
  testsupport::ResetLogging();  // standard error is now a file, not a terminal
  EXPECT_EQ(CurrentLevel(), Level::kInfo);
  EXPECT_FALSE(IsEnabled(Level::kDebug));
  EXPECT_TRUE(IsEnabled(Level::kFatal));
  Info("Validator stopped", {Field("ServerId", 0)});
  Debug("hidden");
  Warning("w");
  // regex_match has to cover the whole text, so a stray "hidden" line at debug level would fail
  // this as well.
  EXPECT_TRUE(std::regex_match(err.Text(), std::regex("time=\"" + kTime +
                                                      "\" level=info msg=\"Validator stopped\" "
                                                      "ServerId=0\ntime=\"" +
                                                      kTime + "\" level=warning msg=w\n")))
      << err.Text();
}

TEST_F(LoggerTest, PlainFileIsAppendedAndCreatedWith0660LessTheMask) {
  const std::string existing = Path("existing.log");
  // The temporary stream is closed at the end of this statement, so "old" is in the file before
  // the logger opens it.
  std::ofstream(existing) << "old\n";
  ASSERT_TRUE(ConfigureLoggingFrom(existing, Plain(), false).ok());
  Info("appended");
  std::vector<std::string> lines = SplitLines(ReadFile(existing));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old");
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex("time=\"" + kTime + "\" level=info msg=appended")))
      << lines[1];

  struct Case {
    mode_t mask;
    // The mask clears bits from 0660: 027 takes away group write and everything for others, which
    // leaves 0640.
    fs::perms want;
  } cases[] = {{0, fs::perms(0660)}, {027, fs::perms(0640)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    const std::string path = Path("new" + std::to_string(c.mask) + ".log");
    // The umask belongs to the whole process, so it is put back before the assertion that could
    // leave the test early.
    mode_t old = umask(c.mask);
    util::Status st = ConfigureLoggingFrom(path, Plain(), false);
    umask(old);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(fs::status(path).permissions(), c.want);
  }
}

TEST_F(LoggerTest, DebugSettingSetsTheLevel) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    // Each pass has its own file, so the text searched below holds the lines of one setting only.
    const std::string path = Path(debug ? "debug.log" : "info.log");
    ASSERT_TRUE(ConfigureLoggingFrom(path, Plain(), debug).ok());
    EXPECT_EQ(CurrentLevel(), debug ? Level::kDebug : Level::kInfo);
    Debug("Sending shutdown signal...");
    Info("visible");
    std::string text = ReadFile(path);
    // Comparing the search result with the flag checks both ways: the line is there with debug on
    // and absent with it off.
    EXPECT_EQ(text.find("Sending shutdown signal...") != std::string::npos, debug) << text;
    EXPECT_NE(text.find("msg=visible"), std::string::npos) << text;
  }
}

TEST_F(LoggerTest, FormatSelectsTheLayout) {
  struct Case {
    const char* format;
    // The name is matched exactly: only lower-case "json" selects JSON, and the other spellings
    // fall back to text.
    bool json;
  } cases[] = {{"json", true}, {"JSON", false}, {"Json", false}, {"text", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string path = Path(std::string("fmt-") + c.format + ".log");
    ASSERT_TRUE(ConfigureLoggingFrom(path, Plain(c.format), false).ok());
    Info("Got files", {Field("ResultCount", 3), Field("URL", "http://h/x?a=<b>")});
    std::string line = ReadFile(path);
    if (c.json) {
      ASSERT_TRUE(nlohmann::json::accept(line)) << line;
      auto j = nlohmann::json::parse(line);
      EXPECT_EQ(j["level"], "info");
      EXPECT_EQ(j["msg"], "Got files");
      EXPECT_EQ(j["ResultCount"], 3);
      EXPECT_EQ(j["URL"], "http://h/x?a=<b>");
      EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), std::regex(kTime)));
      EXPECT_NE(line.find("\\u003cb\\u003e"), std::string::npos) << line;
    } else {
      // "Got files" is quoted for its space and the URL for its ':' and '?', while the number
      // stays bare.
      EXPECT_TRUE(std::regex_match(line, std::regex("time=\"" + kTime +
                                                    "\" level=info msg=\"Got files\" ResultCount=3 "
                                                    "URL=\"http://h/x\\?a=<b>\"\n")))
          << line;
    }
  }
}

TEST_F(LoggerTest, DashIsStandardOutput) {
  // The capture has to be in place before the logger is configured, or a test run in a terminal
  // would get the coloured layout.
  FdCapture out(STDOUT_FILENO);
  ASSERT_TRUE(ConfigureLoggingFrom("-", Plain(), false).ok());
  Info("to stdout");
  EXPECT_TRUE(std::regex_match(out.Text(),
                               std::regex("time=\"" + kTime + "\" level=info msg=\"to stdout\"\n")))
      << out.Text();
}

TEST_F(LoggerTest, UnopenableFileChangesNothing) {
  FdCapture err(STDERR_FILENO);
  testsupport::ResetLogging();
  const std::string bad = Path("missing/x.log");
  // Asks for JSON and debug, both unlike the current state, so a half-applied configuration would
  // show in the level or in the layout below.
  util::Status st = ConfigureLoggingFrom(bad, Plain("json"), true);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find(bad), std::string::npos) << st.message();
  // Opening creates a missing file but not its missing directory.
  EXPECT_FALSE(fs::exists(Path("missing")));
  EXPECT_EQ(CurrentLevel(), Level::kInfo);
  Debug("no debug");
  Info("still text");
  EXPECT_TRUE(std::regex_match(
      err.Text(), std::regex("time=\"" + kTime + "\" level=info msg=\"still text\"\n")))
      << err.Text();

  // A configured file stays in place after a failed reconfiguration.
  const std::string good = Path("good.log");
  ASSERT_TRUE(ConfigureLoggingFrom(good, Plain(), true).ok());
  // This time the failing call asks for info level, so the debug level seen next must come from
  // the earlier configuration.
  ASSERT_FALSE(ConfigureLoggingFrom(bad, Plain("json"), false).ok());
  EXPECT_EQ(CurrentLevel(), Level::kDebug);
  Debug("kept");
  EXPECT_NE(ReadFile(good).find("level=debug msg=kept"), std::string::npos);
}

// A full disk: the first lost line is reported with its error, the rest are
// counted (at most a line a minute while they fail, and what is left when
// lines are written again), never one standard-error line per lost line.
TEST_F(LoggerTest, WriteFailuresAreReportedOnceAndCounted) {
  FdCapture err(STDERR_FILENO);
  // Linux lets this device be opened, but each write to it fails with ENOSPC, so configuring
  // succeeds and logging does not.
  ASSERT_TRUE(ConfigureLoggingFrom("/dev/full", Plain(), false).ok());
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kLines; ++i) Info("lost", {{"i", i}});
    });
  }
  for (std::thread& t : threads) t.join();
  // Switching to a working file does not forget the losses: the first line written there brings
  // out the report of those still uncounted.
  ASSERT_TRUE(ConfigureLoggingFrom(Path("back.log"), Plain(), false).ok());
  Info("written again");

  const std::vector<std::string> lines = SplitLines(err.Text());
  ASSERT_GE(lines.size(), 2u) << err.Text();
  EXPECT_EQ(lines[0], "Failed to write to log, write /dev/full: No space left on device");
  int64_t counted = 0;
  const std::regex per_minute(
      R"(Log lines lost: (\d+) in the last minute, last error: write /dev/full: .*)");
  const std::regex at_recovery(R"(Log lines lost: (\d+), the log is written again)");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    // The recovery report may appear only as the final line; a line between it and the first must
    // be a per-minute one, which turns up only in a slow run.
    const bool last = i + 1 == lines.size();
    ASSERT_TRUE(std::regex_match(lines[i], m, last ? at_recovery : per_minute)) << lines[i];
    counted += std::stoll(m[1].str());
  }
  // 8 threads of 500 lines lose 4000. The first loss was reported with its own message, so the
  // counts must add up to 3999.
  EXPECT_EQ(counted, kThreads * kLines - 1);
  EXPECT_NE(ReadFile(Path("back.log")).find("msg=\"written again\""), std::string::npos);
}

// Under journald each line starts with its priority, but only when
// JOURNAL_STREAM names the very stream written to.
TEST_F(LoggerTest, JournaldPrioritiesOnlyOnJournaldsStream) {
  struct Case {
    const char* name;
    int stream_fd;  // whose device and inode JOURNAL_STREAM names; -1: the text below
    const char* journal_stream;
    bool want_prefix;
  };
  const Case cases[] = {
      {"standard output is the journal's stream", STDOUT_FILENO, nullptr, true},
      {"another file is", STDERR_FILENO, nullptr, false},
      {"no JOURNAL_STREAM", -1, nullptr, false},
      {"not device:inode", -1, "12345", false},
      {"numbers with junk", -1, "1:2x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing both streams gives them two different temporary files, so naming one of them in
    // JOURNAL_STREAM cannot match the other by accident.
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    if (c.stream_fd >= 0) {
      struct stat st;
      // Taken after the captures are in place, so the numbers are those of the temporary file now
      // behind the descriptor.
      ASSERT_EQ(fstat(c.stream_fd, &st), 0);
      const std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      setenv("JOURNAL_STREAM", value.c_str(), 1);
    } else if (c.journal_stream != nullptr) {
      setenv("JOURNAL_STREAM", c.journal_stream, 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    // Debug is on so that all four levels reach the output and each prefix can be checked.
    ASSERT_TRUE(ConfigureLoggingFrom("-", Plain(), true).ok());
    Error("e");
    Warning("w");
    Info("i");
    Debug("d");
    testsupport::ResetLogging();
    // The environment outlives the test, so the variable is removed before later passes and cases.
    unsetenv("JOURNAL_STREAM");
    std::vector<std::string> lines = SplitLines(out.Text());
    ASSERT_EQ(lines.size(), 4u) << out.Text();
    const char* prefixes[] = {"<3>", "<4>", "<6>", "<7>"};
    const char* levels[] = {"error", "warning", "info", "debug"};
    for (size_t i = 0; i < lines.size(); ++i) {
      // Without a prefix the line must start directly with the time key, so an unwanted "<3>"
      // fails here too.
      const std::string want = std::string(c.want_prefix ? prefixes[i] : "") + "time=\"";
      EXPECT_EQ(lines[i].substr(0, want.size()), want) << lines[i];
      EXPECT_NE(lines[i].find(std::string(" level=") + levels[i] + " "), std::string::npos);
    }
  }
}

TEST_F(LoggerTest, FormatFailureIsReported) {
  FdCapture err(STDERR_FILENO);
  const std::string path = Path("json.log");
  ASSERT_TRUE(ConfigureLoggingFrom(path, Plain("json"), false).ok());
  // JSON has no form for NaN, so the whole entry is dropped and only the one after it reaches the
  // file.
  Info("nan", {Field("v", std::nan(""))});
  Info("fine");
  EXPECT_EQ(err.Text(), "Failed to obtain reader, json: unsupported value: NaN\n");
  std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"fine\""), std::string::npos);
}

// The concurrent rotation case passes 0 for keep and then counts the lines of all files, so it
// relies on 0 removing no backup.
LogConfig Rotating(int64_t max_mb, int64_t keep, bool compress) {
  LogConfig c;
  c.EnableLogRotation = true;
  c.MaxSizeMB = max_mb;
  c.MaxFilesRetained = keep;
  c.MaxAgeDays = 0;
  c.Compress = compress;
  c.UseLocalTime = false;
  return c;
}

TEST_F(LoggerTest, RotatingFileRotatesAtMaxSizeMB) {
  const std::string path = Path("logs/app.log");
  ASSERT_TRUE(ConfigureLoggingFrom(path, Rotating(1, 2, true), false).ok());
  EXPECT_FALSE(fs::exists(Path("logs")));  // nothing opened before the first line
  const std::string pad(60, 'p');
  size_t written = 0;
  // Stops after at least 3,645,728 bytes. With at most 1,048,576 in a file that takes four files,
  // so three rotations, and keeping 2 backups forces at least one removal.
  for (int i = 0; written < 3 * 1048576 + 500000; ++i) {
    Info("filler", {Field("i", i), Field("pad", pad)});
    written += 100;  // a lower bound of the line length
  }
  // The clean-up runs in the background: wait for two compressed backups.
  const std::regex backup(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  std::vector<std::string> names;
  // Up to 600 waits of 100 ms, so about a minute before the assertion below gives up.
  for (int tries = 0; tries < 600; ++tries) {
    names.clear();
    for (const auto& e : fs::directory_iterator(Path("logs"))) names.push_back(e.path().filename());
    // Three names alone are not enough: a backup may still be waiting for compression, so two of
    // them must also end in .gz.
    if (names.size() == 3) {
      int gz = 0;
      for (const std::string& n : names) gz += std::regex_match(n, backup);
      if (gz == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(names.size(), 3u);
  EXPECT_LE(fs::file_size(path), 1048576u);
  for (const std::string& n : names) {
    EXPECT_TRUE(n == "app.log" || std::regex_match(n, backup)) << n;
  }
}

// After another program moves the log file aside (logrotate without
// copytruncate), a reopen sends the next lines to a new file at the path; the
// moved file keeps what came before. Standard output is left as it is.
TEST_F(LoggerTest, ReopenStartsANewFileAfterTheOldOneWasMoved) {
  struct Case {
    const char* name;
    bool rotating;
  } cases[] = {{"plain file", false}, {"rotating writer", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + ".log");
    ASSERT_TRUE(ConfigureLoggingFrom(path, c.rotating ? Rotating(1, 0, false) : Plain(), false).ok());
    Info("before the move");
    ASSERT_EQ(0, ::rename(path.c_str(), (path + ".1").c_str()));
    // A rename does not touch open descriptors, so the logger goes on writing to the same file
    // under its new name.
    Info("still into the moved file");
    ASSERT_TRUE(ReopenLogFile().ok());
    Info("after the reopen");
    const std::string moved = ReadFile(path + ".1");
    const std::string fresh = ReadFile(path);
    EXPECT_NE(std::string::npos, moved.find("before the move"));
    EXPECT_NE(std::string::npos, moved.find("still into the moved file"));
    EXPECT_EQ(std::string::npos, moved.find("after the reopen"));
    EXPECT_NE(std::string::npos, fresh.find("after the reopen"));
    // Exactly one line shows that the new file starts empty and that nothing was written twice.
    EXPECT_EQ(1u, SplitLines(fresh).size()) << fresh;
  }
  // On standard output there is nothing to reopen.
  ASSERT_TRUE(ConfigureLoggingFrom("-", Plain(), false).ok());
  EXPECT_TRUE(ReopenLogFile().ok());
}

// A reopen that cannot open the path keeps the old file and says why.
TEST_F(LoggerTest, ReopenThatFailsKeepsTheOldFile) {
  const std::string dir = Path("sub");
  ASSERT_TRUE(fs::create_directory(dir));
  const std::string path = dir + "/app.log";
  ASSERT_TRUE(ConfigureLoggingFrom(path, Plain(), false).ok());
  Info("one");
  // The log goes to the parent directory, which leaves "sub" empty: fs::remove deletes a directory
  // only when it is empty.
  ASSERT_EQ(0, ::rename(path.c_str(), (Path("app.log.1")).c_str()));
  fs::remove(dir);
  util::Status st = ReopenLogFile();
  // The file could be created again, but its directory is gone, so the open fails with ENOENT.
  EXPECT_EQ("open " + path + ": No such file or directory", st.message());
  Info("two");
  // "two" lands beside "one" because the failed open leaves the old descriptor in use.
  EXPECT_EQ(2u, SplitLines(ReadFile(Path("app.log.1"))).size());
}

TEST_F(LoggerTest, LineLargerThanTheRotationSizeIsRefused) {
  FdCapture err(STDERR_FILENO);
  ASSERT_TRUE(ConfigureLoggingFrom(Path("app.log"), Rotating(1, 0, false), false).ok());
  // The value alone is as long as the 1 MB limit, so with the time, level and message the line
  // must exceed it.
  Info("big", {Field("data", std::string(1048576, 'x'))});
  Info("small");
  std::smatch m;
  const std::string text = err.Text();
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(
          R"(Failed to write to log, write length (\d+) exceeds maximum file size 1048576\n)")))
      << text;
  EXPECT_GT(std::stoll(m[1]), 1048576);
  // The refusal costs only the oversized line; the next one is written as usual.
  EXPECT_NE(ReadFile(Path("app.log")).find("msg=small"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentEntriesNeverInterleave) {
  const std::string path = Path("concurrent.log");
  ASSERT_TRUE(ConfigureLoggingFrom(path, Plain(), true).ok());
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Padding of 0 to 199 characters gives neighbouring lines different lengths, so
        // overlapping writes would show up as broken lines.
        Fields fields{Field("t", t), Field("i", i), Field("pad", std::string(i % 200, 'z'))};
        if (i % 2 == 0) {
          Debug("entry", fields);
        } else {
          Info("entry", fields);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // The entries pass t, i, pad but the layout writes them in order of name. An empty pad is
  // written bare, hence z* and not z+.
  const std::regex shape("time=\"" + kTime +
                         R"(" level=(info|debug) msg=entry i=(\d+) pad=z* t=(\d+))");
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : SplitLines(ReadFile(path))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    // Group 1 is the zone and group 2 the level, so i is group 3 and t group 4. A failed insert
    // means the same entry was written twice.
    EXPECT_TRUE(seen.insert({std::stoi(m[4]), std::stoi(m[3])}).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Standard output as a pipe keeps only writes up to PIPE_BUF whole: longer
// lines from several threads still arrive one after another.
TEST_F(LoggerTest, ConcurrentLongLinesThroughAPipeNeverInterleave) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  std::string got;
  // Has to run while the writers do: a pipe holds a limited amount, and without a reader they
  // would block for good.
  std::thread reader([&got, fd = pipe_fds[0]] {
    char buf[4096];
    // read returns 0 only once every write end is closed, which is what ends this thread.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(pipe_fds[1], STDOUT_FILENO);
  // Descriptor 1 now holds the write end; this copy would keep the pipe open and the reader
  // waiting.
  close(pipe_fds[1]);
  ASSERT_TRUE(ConfigureLoggingFrom("-", Plain(), false).ok());
  constexpr int kThreads = 6;
  constexpr int kLines = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Every third line carries 12288 bytes of padding where PIPE_BUF is 4096, so the kernel
        // alone would not keep it whole; the others stay short and mix in between.
        const size_t pad = i % 3 == 0 ? 3 * PIPE_BUF : static_cast<size_t>(i);
        // Each thread pads with its own letter, 'a' to 'f', so bytes from another thread can be
        // recognised.
        Info("entry", {Field("i", i), Field("pad", std::string(pad, static_cast<char>('a' + t))),
                       Field("t", t)});
      }
    });
  }
  for (std::thread& th : threads) th.join();
  testsupport::ResetLogging();
  dup2(saved, STDOUT_FILENO);  // the pipe's last writer closes: the reader ends
  close(saved);
  reader.join();
  close(pipe_fds[0]);

  const std::regex shape("time=\"" + kTime + R"(" level=info msg=entry i=(\d+) pad=([a-f]*) t=(\d+))");
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : SplitLines(got)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 200);
    const int t = std::stoi(m[4]);  // m[1] is the time's zone
    // A single foreign letter in the padding means that two lines were mixed, even if the line
    // still fits the pattern.
    EXPECT_EQ(m[3].str().find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
    EXPECT_TRUE(seen.insert({t, std::stoi(m[2])}).second);
  }
  // 6 threads of 60 lines: 360 different pairs, so none is lost either.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(LoggerTest, ConcurrentEntriesAcrossRotation) {
  ASSERT_TRUE(ConfigureLoggingFrom(Path("app.log"), Rotating(1, 0, false), false).ok());
  constexpr int kThreads = 4;
  constexpr int kLines = 4000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // A line takes at least 140 bytes, so the 16000 lines come to over 2 MB and cannot fit in
        // one file of 1 MB.
        Info("entry", {Field("i", i), Field("pad", std::string(80, 'z')), Field("t", t)});
      }
    });
  }
  for (std::thread& th : threads) th.join();
  testsupport::ResetLogging();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_GE(names.size(), 2u);  // at least one rotation
  const std::regex shape("time=\"" + kTime + R"(" level=info msg=entry i=(\d+) pad=z+ t=(\d+))");
  size_t count = 0;
  for (const std::string& n : names) {
    for (const std::string& line : SplitLines(ReadFile(Path(n)))) {
      // A line cut in two by a rotation would leave a piece in each file, and neither would match.
      ASSERT_TRUE(std::regex_match(line, shape)) << line;
      ++count;
    }
  }
  // The sum over all files shows that no line is lost or doubled while the file is switched.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

TEST_F(LoggerTest, FatalWritesTheEntryAndExitsWithStatusOne) {
  // The statement runs in a child process, so the exit does not end the test; the pattern is
  // searched in the child's standard error.
  EXPECT_EXIT(Fatal("Error: boom", {Field("error", "x")}), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Error: boom\" error=x");
  const std::string path = Path("fatal.log");
  ASSERT_TRUE(ConfigureLoggingFrom(path, Plain("json"), false).ok());
  EXPECT_EXIT(Fatal("Error: bad"), ::testing::ExitedWithCode(1), "");
  // The child shares the file configured in the parent, so its entry can be read here after it has
  // exited.
  EXPECT_NE(ReadFile(path).find(R"("level":"fatal","msg":"Error: bad")"), std::string::npos);
}

// A pseudo-terminal standing in for standard output or standard error.
class PtyOn {
 public:
  explicit PtyOn(int fd) : fd_(fd) {
    std::fflush(nullptr);
    int slave;
    ok_ = openpty(&master_, &slave, nullptr, nullptr, nullptr) == 0;
    if (!ok_) return;
    termios tio;
    tcgetattr(slave, &tio);
    // Raw mode stops the terminal from turning "\n" into "\r\n"; otherwise ReadLine would return a
    // trailing carriage return.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    saved_ = dup(fd_);
    dup2(slave, fd_);
    // fd_ keeps the terminal side open from here on.
    close(slave);
  }
  ~PtyOn() {
    // If openpty failed, fd_ was never redirected and there is nothing to undo.
    if (!ok_) return;
    dup2(saved_, fd_);
    close(saved_);
    close(master_);
  }
  PtyOn(const PtyOn&) = delete;
  PtyOn& operator=(const PtyOn&) = delete;
  bool ok() const { return ok_; }

  // Reads one line (without its line feed) written to the terminal.
  std::string ReadLine() {
    std::string line;
    char c;
    while (true) {
      pollfd p{master_, POLLIN, 0};
      // Gives up after 30 seconds without a byte, or on an error, and returns what it has, so a
      // missing line fails the test instead of hanging it. Reading single bytes leaves the next
      // line untouched.
      if (poll(&p, 1, 30000) != 1 || read(master_, &c, 1) != 1 || c == '\n') return line;
      line.push_back(c);
    }
  }

 private:
  int fd_;
  bool ok_ = false;
  int master_ = -1;
  int saved_ = -1;
};

TEST_F(LoggerTest, TerminalLayoutOnlyWhenStandardOutputIsATerminal) {
  PtyOn tty(STDOUT_FILENO);
  ASSERT_TRUE(tty.ok());
  ASSERT_TRUE(ConfigureLoggingFrom("-", Plain(), false).ok());
  Warning("Done", {Field("n", 1)});
  // "Done" is padded by 40 to 44 columns; of the two spaces after that, one closes the message and
  // the other leads the field. 33 is the colour for warnings.
  EXPECT_TRUE(
      std::regex_match(tty.ReadLine(), std::regex("\x1b\\[33mWARN\x1b\\[0m\\[" + kTime +
                                                  "\\] Done {40}  " + "\x1b\\[33mn\x1b\\[0m=1")));

  // JSON stays JSON on a terminal.
  ASSERT_TRUE(ConfigureLoggingFrom("-", Plain("json"), false).ok());
  Info("j");
  EXPECT_TRUE(nlohmann::json::accept(tty.ReadLine()));

  // A file destination is never coloured, even when standard output is a terminal.
  const std::string path = Path("plain.log");
  ASSERT_TRUE(ConfigureLoggingFrom(path, Plain(), false).ok());
  Info("f");
  // rfind from position 0 can only match at the very start, so this checks the prefix: a coloured
  // line would begin with an escape.
  EXPECT_EQ(ReadFile(path).rfind("time=\"", 0), 0u);
}

TEST_F(LoggerTest, InitialLayoutOnATerminalShowsSecondsSinceStart) {
  PtyOn tty(STDERR_FILENO);
  ASSERT_TRUE(tty.ok());
  // The logger has to be set up again after the redirection to notice that standard error is now a
  // terminal.
  testsupport::ResetLogging();
  Info("Can't read config: x", {Field("k", "v")});
  std::string line = tty.ReadLine();
  // The message has 20 characters, so 24 spaces fill the 44 columns. The seconds have at least
  // four digits, and more after 9999.
  EXPECT_TRUE(std::regex_match(
      line, std::regex("\x1b\\[36mINFO\x1b\\[0m\\[\\d{4,}\\] Can't read config: x {24}  "
                       "\x1b\\[36mk\x1b\\[0m=v")))
      << line;
}

}  // namespace
}  // namespace logging
