/*
 * Runs RotatingWriter against real files in a temporary directory and judges it by the names,
 * sizes, modes and contents it leaves there. The fixture fixes the creation mask, builds options
 * for app.log and reads backups back, decompressing them where needed. Most tests write lines of
 * known width, so the points of rotation can be worked out by hand, then compare the joined files
 * with what was written. Because clean-up runs on another thread, tests that depend on its result
 * call WaitForCleanup before they look at the directory.
 */
#include "log/rotating_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/time_zone.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

class RotatingWriterTest : public ::testing::Test {
 protected:
  // The permission checks depend on the creation mask: 022 leaves the writer's 0744 and 0644
  // unchanged, whatever mask the test was started with.
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  RotatingWriterOptions Options(int64_t max_size) const {
    RotatingWriterOptions o;
    o.filename = Path("app.log");
    o.max_size_bytes = max_size;
    return o;
  }

  // Names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Everything except the live log counts, so a stray temporary file would show up as an extra
  // backup.
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (const std::string& n : Names()) {
      if (n != "app.log") out.push_back(n);
    }
    return out;
  }

  // Content of a file, decompressed when it ends in ".gz".
  std::string Read(const std::string& name) const {
    std::string path = Path(name);
    if (name.ends_with(".gz")) {
      gzFile gz = gzopen(path.c_str(), "rb");
      // EXPECT with an explicit return, because gtest's ASSERT macros only work in functions that
      // return void.
      EXPECT_NE(gz, nullptr) << path;
      if (gz == nullptr) return "";
      std::string out;
      char buf[4096];
      int n;
      while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
      gzclose(gz);
      return out;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Backups in name order (oldest first), then the current file.
  std::string ReadAll() const {
    std::string all;
    for (const std::string& n : Backups()) all += Read(n);
    if (fs::exists(Path("app.log"))) all += Read("app.log");
    return all;
  }

  void Touch(const std::string& name, const std::string& content = "x\n") const {
    std::ofstream(Path(name)) << content;
  }

  // `width` includes the newline, so ten default lines are exactly 1000 bytes.
  static std::string Line(int i, size_t width = 100) {
    std::string s = "line " + std::to_string(i) + " ";
    s.resize(width - 1, 'x');
    return s + "\n";
  }

  // Must stay ahead of dir_, whose initialiser reads it.
  testsupport::TempDir tmp_{"rotating-writer"};
  std::string dir_ = tmp_.path().string();
  mode_t old_umask_ = 0;
};

const std::regex kBackupName(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log(\.gz)?)");

TEST_F(RotatingWriterTest, RotatesBeforeTheLimitAndKeepsEveryLine) {
  RotatingWriter w(Options(1000));
  std::string want;
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(w.Write(Line(i)).ok());
    want += Line(i);
  }
  w.WaitForCleanup();
  std::vector<std::string> backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  for (const std::string& b : backups) {
    EXPECT_TRUE(std::regex_match(b, kBackupName)) << b;
    EXPECT_EQ(fs::file_size(Path(b)), 1000u) << b;
  }
  EXPECT_EQ(fs::file_size(Path("app.log")), 500u);
  EXPECT_EQ(ReadAll(), want);
}

TEST_F(RotatingWriterTest, RefusesALineLargerThanTheLimit) {
  RotatingWriter w(Options(100));
  util::Status st = w.Write(std::string(101, 'x'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "write length 101 exceeds maximum file size 100");
  // The size check comes before the open, so the refused write must not even create the file.
  EXPECT_FALSE(fs::exists(Path("app.log")));
  // Data of exactly the limit is accepted, since only a larger length is refused.
  EXPECT_TRUE(w.Write(std::string(100, 'y')).ok());
  EXPECT_EQ(Read("app.log"), std::string(100, 'y'));
}

TEST_F(RotatingWriterTest, DefaultLimitIsOneHundredMegabytes) {
  // Creating a writer opens no file and starts no thread, so temporaries are enough here.
  EXPECT_EQ(RotatingWriter(Options(0)).max_size(), 100 * 1048576);
  EXPECT_EQ(RotatingWriter(Options(-5)).max_size(), 100 * 1048576);
  EXPECT_EQ(RotatingWriter(Options(3 * 1048576)).max_size(), 3 * 1048576);
}

// The incoming line has 100 bytes and the limit is 1000. 899 + 100 = 999 is appended, while 900 +
// 100 = 1000 already rotates, because the check on opening uses >= where the one for an open file
// uses >.
TEST_F(RotatingWriterTest, FirstWriteAppendsOrRotatesAnExistingFile) {
  struct Case {
    size_t existing;
    bool rotates;
  } cases[] = {{800, false}, {899, false}, {900, true}, {950, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Touch("app.log", std::string(c.existing, 'o'));
    {
      // The inner scope destroys the writer, and so joins its clean-up thread, before the next
      // case wipes the directory.
      RotatingWriter w(Options(1000));
      ASSERT_TRUE(w.Write(Line(1)).ok());
      w.WaitForCleanup();
    }
    if (c.rotates) {
      ASSERT_EQ(Backups().size(), 1u);
      EXPECT_EQ(Read(Backups()[0]), std::string(c.existing, 'o'));
      EXPECT_EQ(Read("app.log"), Line(1));
    } else {
      EXPECT_TRUE(Backups().empty());
      EXPECT_EQ(Read("app.log"), std::string(c.existing, 'o') + Line(1));
    }
  }
}

TEST_F(RotatingWriterTest, CreatesDirectoryAndFileWithTheirModes) {
  RotatingWriterOptions o = Options(1000);
  o.filename = Path("a/b/app.log");
  RotatingWriter w(o);
  ASSERT_TRUE(w.Write(Line(1)).ok());
  EXPECT_EQ(fs::status(Path("a")).permissions(), fs::perms(0744));
  EXPECT_EQ(fs::status(Path("a/b")).permissions(), fs::perms(0744));
  EXPECT_EQ(fs::status(Path("a/b/app.log")).permissions(), fs::perms(0644));

  // A rotated file passes its permission bits on to the new one.
  ASSERT_EQ(chmod(Path("a/b/app.log").c_str(), 0600), 0);
  // 0600 differs from the default 0644, so the check below can only pass if the mode was taken
  // from the old file.
  ASSERT_TRUE(w.Rotate().ok());
  EXPECT_EQ(fs::status(Path("a/b/app.log")).permissions(), fs::perms(0600));
}

TEST_F(RotatingWriterTest, FailedOpenLosesTheLineAndTheNextOneRetries) {
  Touch("blocker");
  RotatingWriterOptions o = Options(1000);
  o.filename = Path("blocker/app.log");
  RotatingWriter w(o);
  EXPECT_FALSE(w.Write(Line(1)).ok());
  fs::remove(Path("blocker"));
  ASSERT_TRUE(w.Write(Line(2)).ok());
  EXPECT_EQ(Read("blocker/app.log"), Line(2));
}

TEST_F(RotatingWriterTest, CompressesBackups) {
  RotatingWriterOptions o = Options(1000);
  o.compress = true;
  RotatingWriter w(o);
  std::string want;
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(w.Write(Line(i)).ok());
    want += Line(i);
  }
  w.WaitForCleanup();
  std::vector<std::string> backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  for (const std::string& b : backups) {
    EXPECT_TRUE(b.ends_with(".log.gz")) << b;
    EXPECT_TRUE(std::regex_match(b, kBackupName)) << b;
    // GzipFile creates its output with 0600, so 0644 here shows that the mode of the plain backup
    // was copied.
    EXPECT_EQ(fs::status(Path(b)).permissions(), fs::perms(0644));
  }
  EXPECT_EQ(ReadAll(), want);
}

TEST_F(RotatingWriterTest, KeepsTheNewestBackups) {
  RotatingWriterOptions o = Options(1000);
  o.compress = true;
  o.max_backups = 2;
  RotatingWriter w(o);
  std::string want;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(w.Write(Line(i)).ok());
    if (i >= 30) want += Line(i);
  }
  w.WaitForCleanup();
  EXPECT_EQ(Backups().size(), 2u);
  EXPECT_EQ(ReadAll(), want);
}

// The two files of 3 January use one slot and 2 January the second, so the two older ones go. No
// rotation takes place; opening the file is enough to start the clean-up.
TEST_F(RotatingWriterTest, BackupAndItsCompressedTwinCountOnce) {
  Touch("app-2020-01-03T00-00-00.000.log");
  Touch("app-2020-01-03T00-00-00.000.log.gz");
  Touch("app-2020-01-02T00-00-00.000.log.gz");
  Touch("app-2020-01-01T00-00-00.000.log");
  Touch("app-2019-12-31T00-00-00.000.log.gz");
  RotatingWriterOptions o = Options(1000);
  o.max_backups = 2;
  RotatingWriter w(o);
  ASSERT_TRUE(w.Write(Line(1)).ok());
  w.WaitForCleanup();
  EXPECT_EQ(Backups(), (std::vector<std::string>{"app-2020-01-02T00-00-00.000.log.gz",
                                                 "app-2020-01-03T00-00-00.000.log",
                                                 "app-2020-01-03T00-00-00.000.log.gz"}));
}

TEST_F(RotatingWriterTest, RemovesOldBackupsAndLeavesOtherFiles) {
  const auto now = Clock::now();
  auto name = [](Clock::time_point t) {
    return RotatingWriter::BackupName("app.log", t, /*local_time=*/false);
  };
  const std::string old1 = name(now - std::chrono::hours(72));
  // The .gz suffix checks that compressed backups are aged as well.
  const std::string old2 = name(now - std::chrono::hours(30)) + ".gz";
  const std::string young = name(now - std::chrono::hours(1));
  for (const std::string& n : {old1, old2, young}) Touch(n);
  // Near misses: wrong extension, no stamp, a date without a time, another stem, and month 13 in
  // an otherwise well-formed name.
  const std::vector<std::string> others = {"app.txt", "app-notatime.log", "app-2020-01-01.log",
                                           "other-2020-01-01T00-00-00.000.log",
                                           "app-2020-13-01T00-00-00.000.log"};
  for (const std::string& n : others) Touch(n);
  // Its name parses and is old enough to be removed, but it is a directory, and only regular files
  // are considered.
  fs::create_directory(Path("app-2001-01-01T00-00-00.000.log"));

  RotatingWriterOptions o = Options(1000);
  o.max_age_days = 1;
  RotatingWriter w(o);
  ASSERT_TRUE(w.Write(Line(1)).ok());
  w.WaitForCleanup();
  std::set<std::string> names;
  for (const std::string& n : Names()) names.insert(n);
  EXPECT_FALSE(names.count(old1));
  EXPECT_FALSE(names.count(old2));
  EXPECT_TRUE(names.count(young));
  for (const std::string& n : others) EXPECT_TRUE(names.count(n)) << n;
  EXPECT_TRUE(names.count("app-2001-01-01T00-00-00.000.log"));
}

// The backup is 18 hours old. Its local stamp is twelve hours behind, so reading it as UTC would
// make it 30 hours old and past the one-day limit.
TEST_F(RotatingWriterTest, LocalTimeNamesAreAgedInLocalTime) {
  std::optional<testsupport::ScopedTimeZone> zone;
  zone.emplace("XST12");  // twelve hours behind UTC
  const std::string young =
      RotatingWriter::BackupName("app.log", Clock::now() - std::chrono::hours(18), true);
  Touch(young);
  RotatingWriterOptions o = Options(1000);
  o.max_age_days = 1;
  o.local_time = true;
  {
    RotatingWriter w(o);
    ASSERT_TRUE(w.Write(Line(1)).ok());
    w.WaitForCleanup();
  }
  // The zone is restored only after the clean-up has finished, because the writer's thread
  // converts the stamps using the process-wide zone.
  zone.reset();
  EXPECT_TRUE(fs::exists(Path(young)));
}

TEST_F(RotatingWriterTest, BackupNames) {
  std::tm tm{};
  tm.tm_year = 121;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  const Clock::time_point t = Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(7);
  // In this notation a negative offset lies east of UTC, so 10:20:30 UTC becomes 15:50:30 local
  // time. `t` comes from timegm and does not depend on the zone.
  testsupport::ScopedTimeZone zone("IST-5:30");
  struct Case {
    const char* file;
    bool local;
    const char* want;
  } cases[] = {
      {"/var/log/app.log", false, "/var/log/app-2021-03-04T10-20-30.007.log"},
      {"/var/log/app.log", true, "/var/log/app-2021-03-04T15-50-30.007.log"},
      {"app.log", false, "app-2021-03-04T10-20-30.007.log"},
      {"logs.d/app", false, "logs.d/app-2021-03-04T10-20-30.007"},
      {"a/app.tar.log", false, "a/app.tar-2021-03-04T10-20-30.007.log"},
  };
  // The cases also cover zero padding of the 7 ms, a dot in the directory that must not be taken
  // for an extension, and a base name with two dots, split at the last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(RotatingWriter::BackupName(c.file, t, c.local), c.want);
  }
}

// Two 60-byte lines exceed the limit of 100, so each line after the first rotates: 199 backups for
// 200 lines. Such fast rotations can fall within one millisecond, where a reused name would
// overwrite a backup.
TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondLoseNothing) {
  RotatingWriter w(Options(100));
  std::string want;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(w.Write(Line(i, 60)).ok());
    want += Line(i, 60);
  }
  w.WaitForCleanup();
  EXPECT_EQ(Backups().size(), 199u);
  EXPECT_EQ(ReadAll(), want);
}

TEST_F(RotatingWriterTest, ConcurrentWritersKeepLinesWhole) {
  RotatingWriterOptions o = Options(4096);
  o.compress = true;
  RotatingWriter w(o);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "t" + std::to_string(t) + " i" + std::to_string(i) + " ";
        // Between 10 and 99 letters, so the lines vary in length and rotations fall at irregular
        // points.
        line.append(static_cast<size_t>(10 + (i * 7 + t) % 90), 'p');
        EXPECT_TRUE(w.Write(line + "\n").ok());
      }
    });
  }
  // Joined before waiting for the clean-up, since a thread still writing could rotate and request
  // another run.
  for (std::thread& th : threads) th.join();
  w.WaitForCleanup();
  std::set<std::string> seen;
  std::istringstream all(ReadAll());
  const std::regex shape(R"((t\d+ i\d+) p+)");
  std::string line;
  int count = 0;
  while (std::getline(all, line)) {
    std::smatch m;
    // A line torn or mixed with another would not match the shape. The unique "t i" pairs and the
    // total of 8 * 400 = 3200 then rule out duplicates and losses.
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_TRUE(seen.insert(m[1]).second) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace logging
