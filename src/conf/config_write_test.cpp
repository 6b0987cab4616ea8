// Writing: the YAML layout, reading back what was written, permission bits
// and owner, and the atomic replacement.
#include "conf/config_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf/config_convert.h"
#include "conf/parse_formats.h"
#include "conf/testsupport/config_fixtures.h"
#include "util/text.h"

namespace conf {
namespace {

class WriteTest : public testsupport::ConfigDirTest {
 protected:
  std::string yaml_path() const { return config_dir() + "/validator.yaml"; }

  static Config Sample() {
    Config c;
    c.ValidatorID = "host-1";
    Server a;
    a.Name = "main";
    a.URL = "http://localhost:40001";
    a.User = "admin";
    a.Pass = "s3cret";
    Server b;
    b.ID = 1;
    b.URL = "https://b";
    b.ObfuscatedPass = "0a1b";
    c.Servers = {a, b};
    return c;
  }

  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::vector<std::string> ConfigDirEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(config_dir())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(WriteTest, Layout) {
  const char* want = R"(Debug: false
LogConfig:
  Filename: "-"
  EnableLogRotation: false
  MaxSizeMB: 100
  MaxFilesRetained: 10
  MaxAgeDays: 60
  Compress: true
  UseLocalTime: true
  Format: text
MaxRoutines: 5
LuaFilePath: ""
ValidatorID: host-1
Servers:
- ID: 0
  Name: main
  URL: http://localhost:40001
  User: admin
  Pass: s3cret
- ID: 1
  Name: ""
  URL: https://b
  User: ""
  ObfuscatedPass: 0a1b
RootCertificatePaths: []
Insecure: false
Proxy: ""
UpdateBatchSize: 25
FileQueueLimit: 25
UpdateMaxInterval: 2
FileWait: 0
)";
  EXPECT_EQ(ConfigYaml(Sample()), want);

  Config c = Sample();
  c.RootCertificatePaths = {"/a.pem", "/b.pem"};
  c.Servers.clear();
  std::string text = ConfigYaml(c);
  EXPECT_NE(text.find("Servers: []\nRootCertificatePaths:\n- /a.pem\n- /b.pem\nInsecure:"),
            std::string::npos)
      << text;
}

TEST_F(WriteTest, TextsReadBackUnchanged) {
  const char* texts[] = {"",         "-",           "yes",      "No",      "true",
                         "null",     "~",           "0123",     "1e10",    "12345678",
                         "0x1F",     ".inf",        "-.5",      "a: b",    "#x",
                         "a #b",     " lead",       "trail ",   "tab\tin", "new\nline",
                         "q\"uote",  "back\\slash", "@at",      "`tick",   "h\xc3\xa9 b",
                         "[x]",      "{y}",         "*star",    "&amp",    "!bang",
                         "%pct",     "| pipe",      "> gt",     "a,b",     "end:",
                         "'single'", "a:b",         "\x01\x7f", "?q",      "- item"};
  for (const char* t : texts) {
    SCOPED_TRACE(util::Quote(t));
    Config c = Sample();
    c.Servers[0].Pass = t;
    c.Servers[0].Name = t;
    c.Proxy = t;
    c.RootCertificatePaths = {t, "x"};
    ASSERT_TRUE(WriteConfig(c, dirs()).ok());
    Config back = MustGet();
    EXPECT_EQ(back.Proxy, t);
    EXPECT_EQ(back.Servers[0].Name, t);
    EXPECT_EQ(back.Servers[0].Pass, std::string(t).empty() ? "" : t);
    EXPECT_EQ(back.RootCertificatePaths, (std::vector<std::string>{t, "x"}));
  }
}

TEST_F(WriteTest, DecodedFileWithOnlyServersWritesEveryKey) {
  WriteFile(system_dir() + "/validator.yaml", "Servers:\n- URL: https://s\n  Pass: pw\n");
  setenv("QUILLON_FILEWAIT", "30", 1);
  Config c = MustGet();
  ASSERT_TRUE(WriteConfig(c, dirs()).ok());
  // Written beside the executable, whichever file was read.
  std::string text = "\n" + ReadFile(yaml_path());
  for (const char* key :
       {"Debug:", "LogConfig:", "MaxRoutines:", "LuaFilePath:", "ValidatorID:", "Servers:",
        "RootCertificatePaths:", "Insecure:", "Proxy:", "UpdateBatchSize:", "FileQueueLimit:",
        "UpdateMaxInterval:", "FileWait: 30"}) {
    EXPECT_NE(text.find(std::string("\n") + key), std::string::npos) << key << "\n" << text;
  }
  EXPECT_NE(text.find("  MaxSizeMB: 100\n"), std::string::npos);
  EXPECT_EQ(text.find("ObfuscatedPass"), std::string::npos);
  unsetenv("QUILLON_FILEWAIT");
  Config back = MustGet();
  EXPECT_EQ(back.FileWait, 30);
  EXPECT_EQ(back.ValidatorID, c.ValidatorID);
  EXPECT_EQ(back.LogConfig.MaxAgeDays, 60);
  ASSERT_EQ(back.Servers.size(), 1u);
  EXPECT_EQ(back.Servers[0].Pass, "pw");
}

TEST_F(WriteTest, NewFileIsPrivateExistingFileKeepsItsBits) {
  mode_t old_mask = umask(0);
  ASSERT_TRUE(WriteConfig(Sample(), dirs()).ok());
  umask(old_mask);
  EXPECT_EQ(Mode(yaml_path()), 0600u);

  ASSERT_EQ(chmod(yaml_path().c_str(), 0640), 0);
  ASSERT_TRUE(WriteConfig(Config{}, dirs()).ok());
  EXPECT_EQ(Mode(yaml_path()), 0640u);
  EXPECT_EQ(ConfigDirEntries(), std::vector<std::string>{"validator.yaml"});
}

TEST_F(WriteTest, ExistingFileKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  WriteFile(yaml_path(), "MaxRoutines: 1\n");
  ASSERT_EQ(chown(yaml_path().c_str(), 4321, 8765), 0);
  ASSERT_TRUE(WriteConfig(Sample(), dirs()).ok());
  struct stat st;
  ASSERT_EQ(stat(yaml_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
}

TEST_F(WriteTest, SymbolicLinkIsFollowed) {
  std::filesystem::create_directories(root_ + "/real");
  WriteFile(root_ + "/real/validator.yaml", "MaxRoutines: 1\n");
  std::filesystem::create_symlink(root_ + "/real/validator.yaml", yaml_path());
  ASSERT_TRUE(WriteConfig(Sample(), dirs()).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(yaml_path()));
  EXPECT_EQ(ReadFile(root_ + "/real/validator.yaml"), ConfigYaml(Sample()));
}

TEST_F(WriteTest, MissingDirectoryIsAnErrorAndNotCreated) {
  std::filesystem::remove_all(config_dir());
  util::Status st = WriteConfig(Sample(), dirs());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "open " + yaml_path() + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(config_dir()));
}

// A write that fails half-way (here: the file size limit, which holds for root
// as well) leaves the old file as it was and no temporary file behind.
TEST_F(WriteTest, FailedWriteLeavesTheOldFileIntact) {
  const std::string old_text = "MaxRoutines: 3\n# keep me\n";
  WriteFile(yaml_path(), old_text);
  Config big = Sample();
  big.Proxy = std::string(100000, 'p');
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    util::Status st = WriteConfig(big, dirs());
    bool says_too_large = st.message().find("file too large") != std::string::npos;
    _exit(st.ok() ? 0 : (says_too_large ? 3 : 4));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(ReadFile(yaml_path()), old_text);
  EXPECT_EQ(ConfigDirEntries(), std::vector<std::string>{"validator.yaml"});
}

// A write killed half-way (here by SIGXFSZ, the file size limit's signal,
// whose default action ends the process like a kill) leaves no temporary
// file: the text goes to an unnamed file until it is complete.
TEST_F(WriteTest, AWriteKilledHalfWayLeavesNoTemporaryFile) {
  const std::string old_text = "MaxRoutines: 3\n# keep me\n";
  WriteFile(yaml_path(), old_text);
  Config big = Sample();
  big.Proxy = std::string(100000, 'p');
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_DFL);
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    (void)WriteConfig(big, dirs());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(ReadFile(yaml_path()), old_text);
  EXPECT_EQ(ConfigDirEntries(), std::vector<std::string>{"validator.yaml"});
}

// Temporary files that an earlier write left (killed between naming its file
// and the rename, or by an older version) go with the next write; other
// files of similar names stay.
TEST_F(WriteTest, TheNextWriteRemovesLeftTemporaryFiles) {
  WriteFile(yaml_path(), "MaxRoutines: 3\n");
  for (const char* name : {".validator.yaml.Ab3dE9", ".validator.yaml.zzzzzz",
                           ".validator.yaml.bak", ".validator.yaml.Ab3dE9x", "validator.yaml.Ab3dE9"}) {
    WriteFile(config_dir() + "/" + name, "Servers:\n- Pass: clear-password\n");
  }
  ASSERT_TRUE(WriteConfig(Sample(), dirs()).ok());
  EXPECT_EQ(ConfigDirEntries(),
            (std::vector<std::string>{".validator.yaml.Ab3dE9x", ".validator.yaml.bak",
                                      "validator.yaml", "validator.yaml.Ab3dE9"}));
}

}  // namespace
}  // namespace conf
