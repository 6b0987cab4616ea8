/*
 * Runs the Handle operations end to end on a simulated machine, and checks the choice of service
 * manager and the result line on their own. A FakeMachine gives the handle a temporary root folder
 * and a command runner: files are really written below that root, while commands are only recorded
 * and answered from a table. The tests then compare the text, the error, the recorded commands in
 * order and the files left behind. TakeCalls empties the record, so the commands of a setup step
 * have to be taken off before the operation under test.
 */
#include "servicemgr/handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace servicemgr {
namespace {

// Both marks fill six columns between the brackets, since OK has two blanks on either side and the
// colour escapes take no width. The verb brings its own trailing blank.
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

// The steps share one folder and build on each other: the first check needs it empty, and initctl
// is still there when the systemd directory is added, which is what makes the precedence visible.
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

// Runs of blanks and tabs inside the name become one underscore, and those at either end are
// dropped, so a name of several words still gives a single word for file names and command lines.
TEST(HandleTest, NameWordsJoined) {
  EXPECT_EQ(Handle("quillon-validator", "d", {}).name(), "quillon-validator");
  EXPECT_EQ(Handle("  quillon  offpath\tvalidator ", "d", {}).name(), "quillon_offpath_validator");
}

constexpr char kName[] = "quillon-validator";
constexpr char kDescription[] = "Quillon Offpath Validation Daemon";

CommandResult Printed(int exit_status, std::string out) {
  CommandResult r;
  r.exit_status = exit_status;
  r.out = std::move(out);
  return r;
}

// A machine in a temporary folder: the mark of its kind of service manager,
// the folders the service files go to, and a command runner that records
// every command line and answers it from a table (by default: `id -g` prints
// 0, every other command succeeds silently).
class FakeMachine {
 public:
  // Creates the folders of all three kinds on each machine and varies only the mark, so a file
  // written to another kind's place shows up in Files. System V has no mark: it is what remains
  // when the other two are missing.
  explicit FakeMachine(Kind kind) {
    for (std::string d : {"etc/systemd/system", "etc/init.d", "etc/init"}) MakeDirs(d);
    for (int level = 0; level <= 6; ++level) MakeDirs("etc/rc" + std::to_string(level) + ".d");
    if (kind == Kind::kSystemd) MakeDirs("run/systemd/system");
    if (kind == Kind::kUpstart) {
      MakeDirs("sbin");
      dir_.Write("sbin/initctl", "");
    }
    answers_["id -g"] = Printed(0, "0\n");
  }

  // The runner captures this, so the machine must stay in place and outlive the handle. Answers
  // are looked up at the time of the call, which lets a test change one after the handle has been
  // made. The returned Result is ok even when the exit status is not 0.
  Handle MakeHandle() {
    return Handle(
        kName, kDescription, {},
        Machine{.root = dir_.path().string(), .run = [this](const std::vector<std::string>& argv) {
                  std::string line;
                  // The words are joined by one blank, and the result is also the key into
                  // answers_, so Answer must be given precisely this form.
                  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
                  calls_.push_back(line);
                  auto it = answers_.find(line);
                  return util::Result<CommandResult>(it != answers_.end() ? it->second
                                                                          : Printed(0, ""));
                }});
  }

  // Where the machine's `path` is in this process's file system.
  std::string Path(const std::string& path) const { return dir_.path().string() + path; }
  // What the command line `line` prints and how it ends.
  CommandResult& Answer(const std::string& line) { return answers_[line]; }
  std::vector<std::string> TakeCalls() { return std::exchange(calls_, {}); }

  // Every file and link on the machine, as "/path" or "/path -> target".
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    // The order in which the iterator visits entries is unspecified, hence the sort before lists
    // are compared.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      const std::string path = "/" + std::filesystem::relative(e.path(), dir_.path()).string();
      // The upstart mark is a regular file and would be listed; the systemd mark is a directory,
      // which neither branch below records.
      if (path == "/sbin/initctl") continue;
      // Links are tested first because is_regular_file follows them, and the rc links hold machine
      // paths such as /etc/init.d/quillon-validator, which do not lead below the temporary root.
      if (e.is_symlink()) {
        out.push_back(path + " -> " + std::filesystem::read_symlink(e.path()).string());
      } else if (e.is_regular_file()) {
        out.push_back(path);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  mode_t Mode(const std::string& path) const {
    // lstat reads the entry itself, not what a link points to. The mask 07777 strips the file type
    // bits, so 0100755 gives 0755.
    struct stat st {};
    EXPECT_EQ(::lstat(Path(path).c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

 private:
  // `d` has to be relative: operator/ with an absolute path drops the left side and would name a
  // folder of the real machine. Path, by contrast, concatenates strings and takes a leading slash.
  void MakeDirs(const std::string& d) { std::filesystem::create_directories(dir_.path() / d); }

  testsupport::TempDir dir_{"servicemgr-machine"};
  std::map<std::string, CommandResult> answers_;
  std::vector<std::string> calls_;
};

const char kUnit[] = "/etc/systemd/system/quillon-validator.service";
const char kScript[] = "/etc/init.d/quillon-validator";
const char kJob[] = "/etc/init/quillon-validator.conf";
// In sorted order, because Files sorts and the lists are compared element by element. Run levels 2
// to 5 have start links (S87), and 0, 1 and 6 have stop links (K17). The targets are machine paths
// without the temporary root.
const std::vector<std::string> kScriptAndLinks = {
    "/etc/init.d/quillon-validator",
    "/etc/rc0.d/K17quillon-validator -> /etc/init.d/quillon-validator",
    "/etc/rc1.d/K17quillon-validator -> /etc/init.d/quillon-validator",
    "/etc/rc2.d/S87quillon-validator -> /etc/init.d/quillon-validator",
    "/etc/rc3.d/S87quillon-validator -> /etc/init.d/quillon-validator",
    "/etc/rc4.d/S87quillon-validator -> /etc/init.d/quillon-validator",
    "/etc/rc5.d/S87quillon-validator -> /etc/init.d/quillon-validator",
    "/etc/rc6.d/K17quillon-validator -> /etc/init.d/quillon-validator",
};

// What each kind's status command prints for a running and a stopped service.
struct StatusAnswers {
  std::string command;
  CommandResult running;
  CommandResult stopped;
};
// The exit statuses differ by kind: the stopped answers of systemd and System V fail with 3 and 1,
// while upstart exits with 0 either way and only its text tells the states apart.
StatusAnswers StatusOf(Kind kind) {
  switch (kind) {
    case Kind::kSystemd:
      return {"systemctl status quillon-validator.service",
              Printed(0, "  Active: active (running)\n Main PID: 1234 (quillon-validator)\n"),
              Printed(3, "  Active: inactive (dead)\n")};
    case Kind::kSystemV:
      return {"service quillon-validator status",
              Printed(0, "quillon-validator (pid  77) is running...\n"),
              Printed(1, "quillon-validator is dead but its pid file exists\n")};
    case Kind::kUpstart:
      return {"status quillon-validator",
              Printed(0, "quillon-validator start/running, process 55\n"),
              Printed(0, "quillon-validator stop/waiting\n")};
  }
  return {};
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

// Which files, which commands and which running check each operation uses on
// each kind of machine, from the rights check to the last step.
TEST(HandleOperationsTest, FilesCommandsAndRunningChecks) {
  enum Before { kAbsent, kStopped, kRunning };  // kStopped, kRunning: installed by the handle
  const std::vector<std::string> kNone, kUnitFile = {kUnit}, kJobFile = {kJob};
  struct Case {
    const char* name;
    Kind kind;
    Before before;
    const char* op;                         // install, remove, start, stop, status
    const char* error;                      // "" for none
    const char* calls;                      // the command lines run, joined by "; "
    const std::vector<std::string>& files;  // every file and link afterwards
    const char* status_text = "";           // what status shows
  } cases[] = {
      {"systemd install", Kind::kSystemd, kAbsent, "install", "",
       "id -g; systemctl daemon-reload; systemctl enable quillon-validator.service", kUnitFile},
      {"systemd install twice", Kind::kSystemd, kStopped, "install",
       "Service has already been installed", "id -g", kUnitFile},
      {"systemd remove", Kind::kSystemd, kStopped, "remove", "",
       "id -g; systemctl disable quillon-validator.service", kNone},
      {"remove when not installed", Kind::kSystemd, kAbsent, "remove", "Service is not installed",
       "id -g", kNone},
      {"start when not installed", Kind::kSystemV, kAbsent, "start", "Service is not installed",
       "id -g", kNone},
      {"systemd start", Kind::kSystemd, kStopped, "start", "",
       "id -g; systemctl status quillon-validator.service; "
       "systemctl start quillon-validator.service",
       kUnitFile},
      {"systemd start when running", Kind::kSystemd, kRunning, "start",
       "Service is already running", "id -g; systemctl status quillon-validator.service",
       kUnitFile},
      {"systemd stop", Kind::kSystemd, kRunning, "stop", "",
       "id -g; systemctl status quillon-validator.service; "
       "systemctl stop quillon-validator.service",
       kUnitFile},
      {"systemd stop when stopped", Kind::kSystemd, kStopped, "stop",
       "Service has already been stopped", "id -g; systemctl status quillon-validator.service",
       kUnitFile},
      {"systemd status", Kind::kSystemd, kRunning, "status", "",
       "id -g; systemctl status quillon-validator.service", kUnitFile,
       "Service (pid  1234) is running..."},
      {"systemd status when stopped", Kind::kSystemd, kStopped, "status", "",
       "id -g; systemctl status quillon-validator.service", kUnitFile, "Service is stopped"},
      {"status when not installed", Kind::kUpstart, kAbsent, "status", "Service is not installed",
       "id -g", kNone, "Status could not defined"},
      {"System V install", Kind::kSystemV, kAbsent, "install", "", "id -g", kScriptAndLinks},
      {"System V remove", Kind::kSystemV, kStopped, "remove", "", "id -g", kNone},
      {"System V start", Kind::kSystemV, kStopped, "start", "",
       "id -g; service quillon-validator status; service quillon-validator start", kScriptAndLinks},
      {"System V stop", Kind::kSystemV, kRunning, "stop", "",
       "id -g; service quillon-validator status; service quillon-validator stop", kScriptAndLinks},
      {"System V status", Kind::kSystemV, kRunning, "status", "",
       "id -g; service quillon-validator status", kScriptAndLinks,
       "Service (pid  77) is running..."},
      {"System V dead service is stopped", Kind::kSystemV, kStopped, "status", "",
       "id -g; service quillon-validator status", kScriptAndLinks, "Service is stopped"},
      {"upstart install", Kind::kUpstart, kAbsent, "install", "", "id -g", kJobFile},
      {"upstart remove", Kind::kUpstart, kStopped, "remove", "", "id -g", kNone},
      {"upstart start", Kind::kUpstart, kStopped, "start", "",
       "id -g; status quillon-validator; start quillon-validator", kJobFile},
      {"upstart stop", Kind::kUpstart, kRunning, "stop", "",
       "id -g; status quillon-validator; stop quillon-validator", kJobFile},
      {"upstart status", Kind::kUpstart, kRunning, "status", "", "id -g; status quillon-validator",
       kJobFile, "Service (pid  55) is running..."},
      {"upstart status when stopped", Kind::kUpstart, kStopped, "status", "",
       "id -g; status quillon-validator", kJobFile, "Service is stopped"},
  };
  const std::map<std::string, std::string> kVerbs = {{"install", "Install "},
                                                     {"remove", "Removing "},
                                                     {"start", "Starting "},
                                                     {"stop", "Stopping "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m(c.kind);
    Handle h = m.MakeHandle();
    ASSERT_EQ(h.kind(), c.kind);
    if (c.before != kAbsent) {
      ASSERT_TRUE(h.Install({}).second.ok());
      m.TakeCalls();
    }
    const StatusAnswers status = StatusOf(c.kind);
    // Set in each row, even where the operation ends before it asks for the status; there c.calls
    // shows that the command was not run.
    m.Answer(status.command) = c.before == kRunning ? status.running : status.stopped;
    const std::string op = c.op;
    OpResult r = op == "install"  ? h.Install({})
                 : op == "remove" ? h.Remove()
                 : op == "start"  ? h.Start()
                 : op == "stop"   ? h.Stop()
                                  : h.Status();
    const std::string error = c.error;
    // Only the chosen side of the conditional is evaluated, so kVerbs.at is not reached for
    // status, where it would throw for want of an entry. For the other operations the expected
    // mark follows from the error: none means OK, else FAILED.
    EXPECT_EQ(r.first, op == "status" ? c.status_text
                                      : ResultText(kVerbs.at(op), kDescription, error.empty()));
    EXPECT_EQ(r.second.message(), error);
    EXPECT_EQ(r.second.ok(), error.empty());
    EXPECT_EQ(Joined(m.TakeCalls()), c.calls);
    EXPECT_EQ(m.Files(), c.files);
  }
}

TEST(HandleOperationsTest, InstalledFilesModes) {
  for (auto [kind, path, mode] :
       {std::tuple{Kind::kSystemd, kUnit, 0640}, std::tuple{Kind::kSystemV, kScript, 0755},
        std::tuple{Kind::kUpstart, kJob, 0755}}) {
    SCOPED_TRACE(path);
    FakeMachine m(kind);
    // With the mask 027, a file that relied on its creation mode alone would end up 0750 instead
    // of 0755. The old mask is put back before the assertions because it belongs to the whole
    // process and would affect later tests.
    const mode_t old_mask = ::umask(027);
    OpResult r = m.MakeHandle().Install({});
    ::umask(old_mask);
    ASSERT_TRUE(r.second.ok()) << r.second.message();
    EXPECT_EQ(m.Mode(path), static_cast<mode_t>(mode));
  }
}

// The rights check comes first and stops every operation; a failing step of
// install or remove keeps what was done before it.
TEST(HandleOperationsTest, RightsAndFailingSteps) {
  const std::string kRootError =
      "You must have root user privileges. Possibly using 'sudo' command should help";
  // The "id fails" row prints 0 and must still be refused, so a good output does not outweigh the
  // exit status. A group other than 0 gives the root error, and output without a number gives the
  // other one.
  struct Case {
    const char* name;
    const char* line;  // the command line that answers
    CommandResult answer;
    std::string want_error;
  } cases[] = {
      {"a user's group", "id -g", Printed(0, "1000\n"), kRootError},
      {"id fails", "id -g", Printed(1, "0\n"), "Unsupported system"},
      {"id prints no number", "id -g", Printed(0, "none\n"), "Unsupported system"},
      {"id prints nothing", "id -g", Printed(0, "\n"), "Unsupported system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m(Kind::kSystemd);
    m.Answer(c.line) = c.answer;
    Handle h = m.MakeHandle();
    // A braced list is evaluated from left to right, so the four operations have run in this order
    // before the loop body starts. With Status below that makes the five rights checks expected of
    // TakeCalls.
    for (OpResult r : {h.Install({}), h.Remove(), h.Start(), h.Stop()}) {
      EXPECT_EQ(r.second.message(), c.want_error);
    }
    OpResult status = h.Status();
    EXPECT_EQ(status.first, "");
    EXPECT_EQ(status.second.message(), c.want_error);
    EXPECT_EQ(m.TakeCalls(), std::vector<std::string>(5, "id -g"));
    EXPECT_EQ(m.Files(), std::vector<std::string>{});
  }

  // The reload comes after the unit file is written and before enable. Its failure ends the
  // install, so enable is missing from the calls while the unit file stays.
  FakeMachine m(Kind::kSystemd);
  CommandResult denied = Printed(1, "");
  denied.err = "Failed to reload daemon: Access denied\nmore\n";
  m.Answer("systemctl daemon-reload") = denied;
  Handle h = m.MakeHandle();
  EXPECT_EQ(h.Install({}).second.message(),
            "systemctl daemon-reload: exit status 1: Failed to reload daemon: Access denied");
  EXPECT_EQ(m.TakeCalls(), (std::vector<std::string>{"id -g", "systemctl daemon-reload"}));
  EXPECT_EQ(m.Files(), std::vector<std::string>{kUnit});
  // The file left by the failed install is enough for the service to count as installed.
  EXPECT_EQ(h.Install({}).second.message(), "Service has already been installed");

  m.Answer("systemctl disable quillon-validator.service") = Printed(1, "");
  // The disable step runs before the unit file is deleted, so its failure leaves the file in
  // place. With no error output the message ends after the exit status.
  EXPECT_EQ(h.Remove().second.message(),
            "systemctl disable quillon-validator.service: exit status 1");
  EXPECT_EQ(m.Files(), std::vector<std::string>{kUnit});
}

// A link in the way of System V's install, or one already gone at the
// removal, fails neither.
TEST(HandleOperationsTest, SystemVLinkFailuresAreIgnored) {
  FakeMachine m(Kind::kSystemV);
  std::filesystem::create_symlink("/elsewhere", m.Path("/etc/rc3.d/S87quillon-validator"));
  Handle h = m.MakeHandle();
  ASSERT_TRUE(h.Install({}).second.ok());
  std::vector<std::string> want = kScriptAndLinks;
  // Index 4 is the run level 3 link: the script is at 0, and the links for levels 0 to 6 follow at
  // 1 to 7.
  want[4] = "/etc/rc3.d/S87quillon-validator -> /elsewhere";
  EXPECT_EQ(m.Files(), want);
  std::filesystem::remove(m.Path("/etc/rc5.d/S87quillon-validator"));
  ASSERT_TRUE(h.Remove().second.ok());
  // The link to /elsewhere is gone as well, so the removal goes by the link's name and not by
  // where it points.
  EXPECT_EQ(m.Files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace servicemgr
