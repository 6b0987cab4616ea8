// Loading: file search, precedence of the sources, the environment, flag
// overrides and the reasons a file contributes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "conf/config.h"
#include "conf/config_paths.h"
#include "conf/settings_internal.h"
#include "conf/testsupport/config_fixtures.h"
#include "log/log.h"
#include "testing/log_reset.h"

namespace conf {
namespace {

class SettingsTest : public testsupport::ConfigDirTest {
 protected:
  // Nearest first: ReadConfigFile returns at the first match, so this order lets a file in
  // config_dir() hide one in system_dir().
  std::vector<std::string> Dirs() { return {config_dir(), system_dir()}; }
};

TEST_F(SettingsTest, ExtensionsAreTriedInOrderWithinADirectory) {
  // Every extension, later ones first; each write makes an earlier extension
  // present, which must then win.
  const char* exts[] = {"hcl", "prop", "props", "properties", "yml", "yaml", "toml", "json"};
  // Body i sets MaxRoutines to 8 - i in the syntax of extension i, so the value read back tells
  // which file was used. At i = 2 the hcl, prop and props files all exist and props must win with
  // 6. The two arrays have to stay aligned.
  const char* bodies[] = {"MaxRoutines = 8", "MaxRoutines 7",       "MaxRoutines=6",
                          "MaxRoutines=5",   "MaxRoutines: 4",      "MaxRoutines: 3",
                          "MaxRoutines = 2", "{\"MaxRoutines\": 1}"};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(exts[i]);
    WriteConfigFile(exts[i], bodies[i]);
    FileLoad load = ReadConfigFile(Dirs());
    EXPECT_EQ(load.reason, "");
    EXPECT_EQ(load.path, config_dir() + "/validator." + exts[i]);
    EXPECT_EQ(MustGet().MaxRoutines, 8 - i);
  }
}

// ReadConfigFile loops over directories outside and extensions inside, so a last-choice extension
// in the first directory still beats json in the second.
TEST_F(SettingsTest, DirectoryBesideTheExecutableWinsOverTheSystemOne) {
  WriteFile(system_dir() + "/validator.json", "{\"MaxRoutines\": 11}");
  EXPECT_EQ(MustGet().MaxRoutines, 11);        // only the system directory has one
  WriteConfigFile("hcl", "MaxRoutines = 12");  // the last extension, but nearer
  EXPECT_EQ(MustGet().MaxRoutines, 12);
  EXPECT_EQ(ReadConfigFile(Dirs()).path, config_dir() + "/validator.hcl");
}

// stat succeeds on the directory, but the S_ISDIR check sends the search on to the next extension
// instead of ending it with a read error. The json name is tried before yaml, so the directory is
// met first.
TEST_F(SettingsTest, ADirectoryNamedLikeTheFileIsSkipped) {
  std::filesystem::create_directories(config_dir() + "/validator.json");
  WriteConfigFile("yaml", "MaxRoutines: 9");
  EXPECT_EQ(MustGet().MaxRoutines, 9);
}

TEST_F(SettingsTest, SearchPathsAreCleanedAndDeduplicated) {
  // The first folder is the executable's, whose sibling config is searched; the second is the
  // system folder. Both spellings clean up to config_dir(), so one entry is left.
  auto searched = SearchPaths({root_ + "//bin/./", root_ + "/bin/../config/"});
  ASSERT_TRUE(searched.ok());
  EXPECT_EQ(searched.value(), std::vector<std::string>{config_dir()});
  // An empty system folder selects the built-in one, while the executable folder that was given is
  // still used.
  searched = SearchPaths({root_ + "//bin/./", ""});
  ASSERT_TRUE(searched.ok());
  EXPECT_EQ(searched.value(), (std::vector<std::string>{config_dir(), "/opt/quillon/etc"}));
  // No folders given: the running executable's, and the system's.
  searched = SearchPaths({});
  ASSERT_TRUE(searched.ok());
  auto exe_dir = ExecutableDir();
  ASSERT_TRUE(exe_dir.ok());
  EXPECT_EQ(searched.value(),
            (std::vector<std::string>{JoinPath(exe_dir.value(), "../config"), "/opt/quillon/etc"}));
}

TEST_F(SettingsTest, ReasonsWhenTheFileContributesNothing) {
  // Not found: the exact reason, with the cleaned paths in a bracketed list.
  FileLoad load = ReadConfigFile({"/a/b/config", "/opt/quillon/etc"});
  // The list is the argument joined by single spaces inside one pair of quotes, not a quoted name
  // per directory.
  EXPECT_EQ(load.reason,
            "Config File \"validator\" Not Found in \"[/a/b/config /opt/quillon/etc]\"");

  // Malformed: the parser's message after "While parsing config: ", and no
  // part of the file is used, even keys before the fault.
  WriteConfigFile("yaml", "MaxRoutines: 9\nDebug: [unclosed\n");
  load = ReadConfigFile(Dirs());
  // rfind with position 0 can match at the start only, so this is a prefix test. The text after it
  // belongs to the parser and is not pinned.
  EXPECT_EQ(load.reason.rfind("While parsing config: ", 0), 0u) << load.reason;
  // 5 is the default. InitConfig takes over the content only when there is no reason, so the 9 on
  // the first line is not seen.
  EXPECT_EQ(MustGet().MaxRoutines, 5);

  // Unreadable: a regular-looking file whose read fails (works as root too).
  std::filesystem::remove(config_dir() + "/validator.yaml");
  // stat follows the link and reports a regular file, so the search stops here. The read then
  // starts at address 0 of the process, where nothing is mapped, and fails with an I/O error.
  // Removing read permission would not stop root.
  std::filesystem::create_symlink("/proc/self/mem", config_dir() + "/validator.json");
  load = ReadConfigFile(Dirs());
  EXPECT_EQ(load.reason, "read " + config_dir() + "/validator.json: input/output error");
  EXPECT_EQ(MustGet().MaxRoutines, 5);

  // A FIFO under the file's name (no writer) neither hangs nor counts.
  std::filesystem::remove(config_dir() + "/validator.json");
  // stat accepts the FIFO because it is not a directory, so the refusal has to come from the
  // regular_only option of ReadWholeFile. A plain blocking open for reading would wait for a
  // writer.
  ASSERT_EQ(mkfifo((config_dir() + "/validator.toml").c_str(), 0600), 0);
  load = ReadConfigFile(Dirs());
  EXPECT_EQ(load.reason, "read " + config_dir() + "/validator.toml: not a regular file");
}

TEST_F(SettingsTest, MissingFileIsLoggedAtInfoAndDefaultsApply) {
  testsupport::ResetLogging();
  ::testing::internal::CaptureStderr();
  Config c = MustGet();
  // This also ends the capture, which must happen before another one can start: gtest allows one
  // stderr capture at a time.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Can't read config: Config File"), std::string::npos) << err;
  EXPECT_NE(err.find("info"), std::string::npos) << err;

  // The values from here on pin DefaultConfig. Other tests use 5, 100 and the localhost server to
  // recognise a fallback, so a changed default has to be followed there too.
  EXPECT_FALSE(c.Debug);
  EXPECT_EQ(c.LogConfig.Filename, "-");
  EXPECT_EQ(c.LogConfig.MaxSizeMB, 100);
  EXPECT_EQ(c.LogConfig.MaxFilesRetained, 10);
  EXPECT_EQ(c.LogConfig.MaxAgeDays, 60);
  EXPECT_TRUE(c.LogConfig.Compress);
  EXPECT_TRUE(c.LogConfig.UseLocalTime);
  EXPECT_EQ(c.LogConfig.Format, "text");
  EXPECT_EQ(c.MaxRoutines, 5);
  char host[256] = {};
  // The buffer starts zeroed and its last byte is held back, so host stays terminated even if the
  // name is cut short.
  gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(c.ValidatorID, host);
  ASSERT_EQ(c.Servers.size(), 1u);
  EXPECT_EQ(c.Servers[0].URL, "http://localhost:40001");
  EXPECT_EQ(c.Servers[0].Pass, "");
  EXPECT_TRUE(c.RootCertificatePaths.empty());
  EXPECT_EQ(c.UpdateBatchSize, 25);
  EXPECT_EQ(c.FileQueueLimit, 25);
  EXPECT_EQ(c.UpdateMaxInterval, 2);
  EXPECT_EQ(c.FileWait, 0);
}

TEST_F(SettingsTest, PrecedenceFlagEnvironmentFileDefault) {
  struct Case {
    const char* name;
    const char* file;  // YAML, or nullptr for no file
    const char* env;   // QUILLON_MAXROUTINES, or nullptr
    bool flag;         // --maxroutines 9
    int64_t want;
  };
  // Most rows differ from an earlier one by a single source, so a wrong result points at the pair
  // that was swapped. The text 0x10 gives 16 because integers in text form may carry a base
  // prefix.
  const Case cases[] = {
      {"default", nullptr, nullptr, false, 5},
      {"file", "MaxRoutines: 7", nullptr, false, 7},
      {"env over file", "MaxRoutines: 7", "3", false, 3},
      {"flag over env", "MaxRoutines: 7", "3", true, 9},
      {"flag over default", nullptr, nullptr, true, 9},
      {"empty env is unset", "MaxRoutines: 7", "", false, 7},
      {"env over default", nullptr, "0x10", false, 16},
      {"lower-case key", "maxroutines: 4", nullptr, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file outlives an iteration, so it is removed first; otherwise "flag over default" would
    // still find the 7 of an earlier row. Removing a file that is absent is not an error.
    std::filesystem::remove(config_dir() + "/validator.yaml");
    if (c.file) WriteConfigFile("yaml", c.file);
    if (c.env) {
      // An empty string does set the variable, unlike nullptr. Lookup then passes over it because
      // its first character is the terminator, and the file's 7 is used.
      setenv("QUILLON_MAXROUTINES", c.env, 1);
    } else {
      unsetenv("QUILLON_MAXROUTINES");
    }
    FlagOverrides flags;
    if (c.flag) flags.MaxRoutines = 9;
    EXPECT_EQ(MustGet(flags).MaxRoutines, c.want);
  }
}

TEST_F(SettingsTest, EnvironmentVariablesByName) {
  WriteConfigFile("yaml", "Debug: true\nLuaFilePath: /file.lua\n");
  setenv("QUILLON_DEBUG", "", 1);  // empty: the file's value stays
  setenv("QUILLON_LUAFILEPATH", "/env.lua", 1);
  setenv("QUILLON_VALIDATORID", "v-env", 1);
  setenv("QUILLON_INSECURE", "T", 1);
  setenv("QUILLON_PROXY", "http://proxy:3128", 1);
  setenv("QUILLON_UPDATEBATCHSIZE", "10", 1);
  setenv("QUILLON_FILEQUEUELIMIT", "11", 1);
  setenv("QUILLON_UPDATEMAXINTERVAL", "12", 1);
  setenv("QUILLON_FILEWAIT", "13", 1);
  // One text fills a list: it is split at the comma into two paths.
  setenv("QUILLON_ROOTCERTIFICATEPATHS", "/a.pem,/b.pem", 1);
  // Lookup puts the prefix before the upper-cased key path and keeps the dot. Many shells cannot
  // assign such a name, but setenv and getenv accept it.
  setenv("QUILLON_LOGCONFIG.FILENAME", "/tmp/env.log", 1);
  setenv("QUILLON_LOGCONFIG.MAXSIZEMB", "1", 1);  // not a variable of ours
  Config c = MustGet();
  EXPECT_TRUE(c.Debug);
  EXPECT_EQ(c.LuaFilePath, "/env.lua");
  EXPECT_EQ(c.ValidatorID, "v-env");
  EXPECT_TRUE(c.Insecure);
  EXPECT_EQ(c.Proxy, "http://proxy:3128");
  EXPECT_EQ(c.UpdateBatchSize, 10);
  EXPECT_EQ(c.FileQueueLimit, 11);
  EXPECT_EQ(c.UpdateMaxInterval, 12);
  EXPECT_EQ(c.FileWait, 13);
  EXPECT_EQ(c.RootCertificatePaths, (std::vector<std::string>{"/a.pem", "/b.pem"}));
  EXPECT_EQ(c.LogConfig.Filename, "/tmp/env.log");
  // LOGCONFIG.MAXSIZEMB is not in kEnvKeys, so the 1 is ignored. The default also shows that a
  // variable for Filename leaves the rest of the record alone.
  EXPECT_EQ(c.LogConfig.MaxSizeMB, 100);
  // Reads the key through Lookup instead of the decoded record; both routes must see the variable.
  EXPECT_EQ(InitConfig({}, dirs()).GetString("LogConfig.Filename"), "/tmp/env.log");
}

TEST_F(SettingsTest, FlagOverridesOfTheFourKeys) {
  WriteConfigFile("yaml",
                  "Debug: false\nLogConfig:\n  Filename: /file.log\nMaxRoutines: 7\n"
                  "LuaFilePath: /file.lua\n");
  // The log name now has a file value and an environment value, so the flag must beat both.
  setenv("QUILLON_LOGCONFIG.FILENAME", "/env.log", 1);
  const FlagOverrides flags{
      .Debug = true, .LogFilename = "/flag.log", .MaxRoutines = 3, .LuaFilePath = "/flag.lua"};
  Config c = MustGet(flags);
  EXPECT_TRUE(c.Debug);
  EXPECT_EQ(c.LogConfig.Filename, "/flag.log");
  EXPECT_EQ(c.MaxRoutines, 3);
  EXPECT_EQ(c.LuaFilePath, "/flag.lua");
  Settings s = InitConfig(flags, dirs());
  // Lookup compares flag keys without regard to case, so lower-case paths find the overrides.
  EXPECT_TRUE(s.GetBool("debug"));
  EXPECT_EQ(s.GetString("logconfig.filename"), "/flag.log");
  // Flags not given leave their keys to the other sources.
  FlagOverrides
      only_maxroutines;  // g++ 12 warns on a designated initializer that leaves members out
  only_maxroutines.MaxRoutines = 4;
  // FlagValues adds an entry only for an optional that is set, so the key falls through to the
  // file's value.
  EXPECT_EQ(MustGet(only_maxroutines).LuaFilePath, "/file.lua");
  EXPECT_EQ(MustGet({}).MaxRoutines, 7);
}

TEST_F(SettingsTest, RecordSectionsAreTakenWhole) {
  WriteConfigFile("yaml", "LogConfig:\n  Format: json\nServers:\n- URL: https://x\n  Pass: p\n");
  Config c = MustGet();
  EXPECT_EQ(c.LogConfig.Filename, "-");  // the destination still falls back to "-"
  EXPECT_EQ(c.LogConfig.Format, "json");
  // Zero, not the default 100: the section in the file replaces the whole default record, and the
  // fields it leaves out decode as zero or false.
  EXPECT_EQ(c.LogConfig.MaxSizeMB, 0);
  EXPECT_EQ(c.LogConfig.MaxFilesRetained, 0);
  EXPECT_EQ(c.LogConfig.MaxAgeDays, 0);
  EXPECT_FALSE(c.LogConfig.Compress);
  EXPECT_FALSE(c.LogConfig.UseLocalTime);
  ASSERT_EQ(c.Servers.size(), 1u);  // the default server is replaced
  EXPECT_EQ(c.Servers[0].URL, "https://x");
  Settings s = InitConfig({}, dirs());
  EXPECT_EQ(s.GetString("LogConfig.Filename"), "-");
  // Lookup picks the file or the defaults by the first part of the path. LogConfig is in the file,
  // so a field missing there has no value at all; Filename is the one path with a fallback of its
  // own.
  EXPECT_FALSE(s.Lookup("LogConfig.MaxSizeMB").has_value());
  auto log = DecodeLogConfig(s);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->Format, "json");
  EXPECT_EQ(log->Filename, "-");
}

TEST_F(SettingsTest, NullValuesFallBackToTheDefault) {
  // A key with nothing after it and a tilde are both null in YAML. Lookup treats a null top-level
  // key as absent, so an empty LogConfig line keeps the full default record, unlike a section with
  // one field, which zeroes the others.
  WriteConfigFile("yaml", "MaxRoutines:\nLogConfig:\nServers: ~\n");
  Config c = MustGet();
  EXPECT_EQ(c.MaxRoutines, 5);
  EXPECT_EQ(c.LogConfig.MaxSizeMB, 100);
  ASSERT_EQ(c.Servers.size(), 1u);
  EXPECT_EQ(c.Servers[0].URL, "http://localhost:40001");
}

TEST_F(SettingsTest, DecodingErrorsNameKeyAndValue) {
  struct Case {
    const char* name;
    const char* file;
    const char* env_name;
    const char* env_value;
    const char* want;  // substring of the error
  };
  // Proxy and Servers may hold passwords, so their rows expect wording without the value, while
  // the LuaFilePath row echoes its list. LOGCONFIG and SERVERS are in kEnvKeys, so a text set for
  // them fails with an error instead of being ignored.
  const Case cases[] = {
      {"word for integer", "MaxRoutines: many", nullptr, nullptr,
       "decoding failed for key \"MaxRoutines\": cannot parse \"many\" as integer"},
      {"env word for boolean", nullptr, "QUILLON_DEBUG", "maybe",
       "decoding failed for key \"Debug\": cannot parse \"maybe\" as boolean"},
      {"list for text", "LuaFilePath: [a, b]", nullptr, nullptr,
       "decoding failed for key \"LuaFilePath\": cannot convert list [a b] to text"},
      {"list for a secret", "Proxy: [a, b]", nullptr, nullptr,
       "decoding failed for key \"Proxy\": cannot convert a list to text (the value of a secret "
       "is not shown)"},
      {"record field", "LogConfig:\n  MaxSizeMB: big", nullptr, nullptr,
       "decoding failed for key \"LogConfig.MaxSizeMB\": cannot parse \"big\" as integer"},
      {"server field", "Servers:\n- ID: one", nullptr, nullptr,
       "decoding failed for key \"Servers[0].ID\": cannot parse \"one\" as integer"},
      {"env for a record", nullptr, "QUILLON_LOGCONFIG", "x",
       "decoding failed for key \"LogConfig\": cannot decode text \"x\" as a record"},
      {"env for the server list", nullptr, "QUILLON_SERVERS", "http://a",
       "decoding failed for key \"Servers\": cannot decode text (not shown: it may hold a "
       "password) as a list"},
      {"scalar section", "LogConfig: 5", nullptr, nullptr,
       "decoding failed for key \"LogConfig\": cannot decode 5 as a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_dir() + "/validator.yaml");
    if (c.file) WriteConfigFile("yaml", c.file);
    // Variables outlive an iteration as well: a QUILLON_DEBUG left at "maybe" could put its own
    // error in place of the one a later row expects.
    for (const char* n : kEnvNames) unsetenv(n);
    if (c.env_name) setenv(c.env_name, c.env_value, 1);
    auto r = GetConfig({}, dirs());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find(c.want), std::string::npos) << r.status().message();
  }
}

TEST_F(SettingsTest, EveryCallReadsTheFileAgain) {
  WriteConfigFile("yaml", "MaxRoutines: 1");
  EXPECT_EQ(MustGet().MaxRoutines, 1);
  WriteConfigFile("yaml", "MaxRoutines: 2");
  EXPECT_EQ(MustGet().MaxRoutines, 2);
  // With the file gone the default must return, which shows that nothing of an earlier load is
  // kept.
  std::filesystem::remove(config_dir() + "/validator.yaml");
  EXPECT_EQ(MustGet().MaxRoutines, 5);
}

TEST_F(SettingsTest, NumericValidatorIdAndWeakConversionsFromTheFile) {
  WriteConfigFile("yaml",
                  "ValidatorID: 12345\nDebug: 1\nInsecure: \"F\"\nFileWait: 2.75\n"
                  "UpdateBatchSize: \"0b11\"\nRootCertificatePaths: /one.pem,/two.pem\n");
  Config c = MustGet();
  EXPECT_EQ(c.ValidatorID, "12345");
  EXPECT_TRUE(c.Debug);
  EXPECT_FALSE(c.Insecure);
  // The fraction is cut off, not rounded: 2.75 becomes 2.
  EXPECT_EQ(c.FileWait, 2);
  // The value is quoted in the file, so it arrives as text and its prefix is honoured: binary 11
  // is 3.
  EXPECT_EQ(c.UpdateBatchSize, 3);
  EXPECT_EQ(c.RootCertificatePaths, (std::vector<std::string>{"/one.pem", "/two.pem"}));
}

TEST_F(SettingsTest, RealExecutableDirectory) {
  auto dir = ExecutableDir();
  ASSERT_TRUE(dir.ok()) << dir.status().message();
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  ASSERT_GT(n, 0);
  // readlink does not terminate the buffer, so the length has to come from its result.
  std::string exe(buf, static_cast<size_t>(n));
  EXPECT_EQ(dir.value(), exe.substr(0, exe.rfind('/')));
}

}  // namespace
}  // namespace conf
