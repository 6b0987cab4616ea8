// Tests of the simulator's dates, command line and file making.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim_files.h"
#include "sim_options.h"
#include "sim_time.h"

namespace sim {
namespace {

TEST(Rfc3339, ParsesDatesWithOffsets) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // The accepted 2024 cases are one instant: 14:30:45 minus 2 h and 07:00:45 plus 5 h 30 min are
  // both 12:30:45 UTC. The .999 fraction is dropped, not rounded up to the next second. A time
  // before 1970 is a valid negative number, which is why failure is nullopt rather than -1.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:30:45Z", 1709209845},
      {"2024-02-29T14:30:45+02:00", 1709209845},
      {"2024-02-29T07:00:45-05:30", 1709209845},
      {"2024-02-29t12:30:45.999z", 1709209845},
      {"2024-02-29 12:30:45Z", 1709209845},
      {"1969-12-31T23:59:59Z", -1},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00+0200", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00Zjunk", std::nullopt},
      {"2024-1-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRfc3339(c.text), c.want) << c.text;
  }
  EXPECT_EQ(FormatRfc3339Utc(1709209845), "2024-02-29T12:30:45Z");
  EXPECT_EQ(ParseRfc3339(FormatRfc3339Utc(1234567890)), 1234567890);
}

TEST(Options, ParsesTheCommandLine) {
  // Mixes the two spellings, "--files=20" and "--lease 0.25", and passes -30, which must be taken
  // as a value although it starts with a dash. The brackets around ::1 are syntax and do not reach
  // the host.
  auto o = ParseOptions({"--listen", "[::1]:4000", "--files=20", "--lease", "0.25", "--user", "u",
                         "--pass", "p", "--quiet", "--verbose", "--end-date-offset", "-30"});
  ASSERT_TRUE(o.ok()) << o.status().message();
  EXPECT_EQ(o->server.host, "::1");
  EXPECT_EQ(o->server.port, 4000);
  EXPECT_EQ(o->files, 20);
  EXPECT_EQ(o->lease_ms, 250);
  EXPECT_EQ(o->server.user, "u");
  EXPECT_EQ(o->server.pass, "p");
  EXPECT_FALSE(o->server.verbose);  // --quiet wins
  EXPECT_EQ(o->end_date_offset_s, -30);
  // The same offset is handed to the server, where it is the default age of files added at run
  // time.
  EXPECT_EQ(o->server.ended_ago_s, -30);

  auto d = ParseOptions({});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->server.host, "127.0.0.1");
  EXPECT_EQ(d->server.port, 0);
  EXPECT_EQ(d->lease_ms, 60000);

  // Each list breaks one rule. "::1:4000" is refused because an address with colons needs
  // brackets, and "c.pem" because a certificate needs its key. The --pass case holds only while
  // TRANSFER_SIM_PASS is unset: with the variable present, ParseOptions accepts a password without
  // a user.
  const std::vector<std::vector<std::string>> bad = {
      {"--files"},
      {"--files", "-1"},
      {"--files", "x"},
      {"--bogus"},
      {"--listen", "4000"},
      {"--listen", "::1:4000"},
      {"--listen", "h:70000"},
      {"--tls-cert", "c.pem"},
      {"--lease", "-1"},
      {"--pass", "p"},
      {"--user", "a:b"},
      {"--quiet=1"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(ParseOptions(args).ok()) << args[0];
  }
}

TEST(Files, GeneratedFilesShareSessionsAndSpreadTheirEndDates) {
  GenOptions g;
  g.files_per_session = 2;
  g.file_size = 99;
  g.path_prefix = "/p";
  // Four files numbered from 7, ending from 1000 on over a spread of 40: the step is 40 / 4 = 10,
  // so the last one ends at 1030 and not at 1040.
  auto files = GenerateFiles(4, 7, 1000, 40, g);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].record.FileId, "file-000007");
  EXPECT_EQ(files[0].record.Size, 99);
  EXPECT_EQ(files[0].record.Status, "to_be_validated");
  EXPECT_EQ(files[0].record.Path, "/p/" + files[0].record.SessionUuid + "/file-000007.dat");
  // seq 7 and 8 are in session 4, 9 and 10 in session 5.
  EXPECT_EQ(files[0].record.SessionUuid, files[1].record.SessionUuid);
  EXPECT_NE(files[1].record.SessionUuid, files[2].record.SessionUuid);
  EXPECT_EQ(files[2].record.SessionUuid, files[3].record.SessionUuid);
  EXPECT_EQ(files[0].end_date, 1000);
  EXPECT_EQ(files[1].end_date, 1010);
  EXPECT_EQ(files[3].end_date, 1030);
}

TEST(Files, WrittenFilesAreScannedWithRealPathsAndSizes) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("sim-files-" + std::to_string(getpid()));
  // Clears what an earlier run with the same process id may have left, since stray files would
  // upset the count of 4 below.
  fs::remove_all(dir);
  GenOptions g;
  g.files_per_session = 2;
  g.file_size = 70000;  // more than one write block
  // With two files per session, files 1 and 2 share a directory and file 3 gets another.
  ASSERT_TRUE(WriteFiles(dir.string(), 3, 1, g).ok());
  { std::ofstream(dir / "extra.txt") << "hello"; }

  auto scanned = ScanDirectory(dir.string(), 500, 0);
  ASSERT_TRUE(scanned.ok()) << scanned.status().message();
  // Three written files plus extra.txt. The indexes below rely on the scan's order, in which
  // extra.txt precedes the sim-session directories.
  ASSERT_EQ(scanned->size(), 4u);
  const auto& f = scanned.value();
  EXPECT_EQ(f[0].record.Path, (dir / "extra.txt").string());
  EXPECT_EQ(f[0].record.Size, 5);
  EXPECT_EQ(f[1].record.Path, (dir / "sim-session-0001" / "sim-000001.dat").string());
  EXPECT_EQ(f[1].record.Size, 70000);
  EXPECT_EQ(fs::file_size(f[1].record.Path), 70000u);
  EXPECT_TRUE(f[1].record.FileId.empty());
  EXPECT_EQ(f[1].end_date, 500);
  // One session per directory.
  EXPECT_NE(f[0].record.SessionUuid, f[1].record.SessionUuid);
  EXPECT_EQ(f[1].record.SessionUuid, f[2].record.SessionUuid);
  EXPECT_NE(f[2].record.SessionUuid, f[3].record.SessionUuid);
  // Files differ in content.
  std::ifstream a(f[1].record.Path, std::ios::binary), b(f[2].record.Path, std::ios::binary);
  // The empty braces make a default iterator, which marks the end of the stream, so each file is
  // read whole.
  std::string sa((std::istreambuf_iterator<char>(a)), {}),
      sb((std::istreambuf_iterator<char>(b)), {});
  EXPECT_NE(sa, sb);

  // A missing directory is an error, not an empty list.
  EXPECT_FALSE(ScanDirectory((dir / "missing").string(), 0, 0).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sim
