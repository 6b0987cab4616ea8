/*
 * Checks the generated service files as text and with real tools. The systemd unit, the upstart
 * job and selected parts of the init script are compared with expected text, and refusals by their
 * message. The init script and ShellWord also go through real shells, and the script through
 * shellcheck, so sh, dash, bash and shellcheck must be installed where the tests run. Definition
 * supplies a valid service whose path and arguments a test can replace, and Text turns it into a
 * file, reporting a failure if it is refused.
 */
#include "servicemgr/service_files.h"

#include <gtest/gtest.h>

#include <string>

#include "servicemgr/command.h"
#include "testing/temp_dir.h"

namespace servicemgr {
namespace {

// The fields are filled by position: name, description, dependencies, executable, args.
// Dependencies start empty, and a test that needs some sets them afterwards.
ServiceDefinition Definition(std::string executable = "/usr/local/bin/quillon-validator",
                             std::vector<std::string> args = {}) {
  return {"quillon-validator",
          "Quillon Offpath Validation Daemon",
          {},
          std::move(executable),
          std::move(args)};
}

// EXPECT_TRUE does not end the test, so after a refusal the caller goes on with an empty text.
std::string Text(Kind kind, const ServiceDefinition& def) {
  util::Result<std::string> r = ServiceFileText(kind, def);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? r.value() : "";
}

// The first line of `text` that starts with `prefix`, or "".
std::string Line(const std::string& text, const std::string& prefix) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line break is handled too: `end` is npos, substr takes the rest, and
    // the loop stops after the comparison below.
    std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
    // With position 0, rfind tries only the start of the line, so the prefix further in does not
    // count.
    if (line.rfind(prefix, 0) == 0) return line;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return "";
}

TEST(ServiceFilesTest, Paths) {
  EXPECT_EQ(ServiceFilePath(Kind::kSystemd, "quillon-validator"),
            "/etc/systemd/system/quillon-validator.service");
  EXPECT_EQ(ServiceFilePath(Kind::kSystemV, "quillon-validator"), "/etc/init.d/quillon-validator");
  EXPECT_EQ(ServiceFilePath(Kind::kUpstart, "quillon-validator"),
            "/etc/init/quillon-validator.conf");
}

TEST(ServiceFilesTest, SystemdUnit) {
  // With no dependencies and no arguments, Requires= and After= stay empty and ExecStart ends in a
  // blank after the quoted path.
  EXPECT_EQ(Text(Kind::kSystemd, Definition()),
            "[Unit]\n"
            "Description=Quillon Offpath Validation Daemon\n"
            "Requires=\n"
            "After=\n"
            "\n"
            "[Service]\n"
            "PIDFile=/var/run/quillon-validator.pid\n"
            "ExecStartPre=/bin/rm -f /var/run/quillon-validator.pid\n"
            "ExecStart=\"/usr/local/bin/quillon-validator\" \n"
            "Restart=on-failure\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(ServiceFilesTest, SystemdDependenciesAndCommandLine) {
  // The path and the arguments share awkward characters because their rules differ: "%" is doubled
  // in both, "$" only in arguments. So $HOME stays as it is in the path and becomes $$HOME as an
  // argument.
  ServiceDefinition def =
      Definition("/opt/a b/100%/$HOME/x", {"-d", "two words", "$HOME 5%", "\"q\"\\"});
  def.dependencies = {"network-online.target", "mariadb.service"};
  const std::string text = Text(Kind::kSystemd, def);
  EXPECT_EQ(Line(text, "Requires="), "Requires=network-online.target mariadb.service");
  EXPECT_EQ(Line(text, "After="), "After=network-online.target mariadb.service");
  EXPECT_EQ(Line(text, "ExecStart="),
            R"(ExecStart="/opt/a b/100%%/$HOME/x" "-d" "two words" "$$HOME 5%%" "\"q\"\\")");
}

TEST(ServiceFilesTest, UpstartJob) {
  // The single quote in the path is written as '\'' in the shell word; the C++ literal doubles its
  // backslash.
  EXPECT_EQ(Text(Kind::kUpstart, Definition("/opt/it's here/quillon-validator")),
            "# quillon-validator - Quillon Offpath Validation Daemon\n"
            "description \"Quillon Offpath Validation Daemon\"\n"
            "\n"
            "start on runlevel [2345]\n"
            "stop on runlevel [016]\n"
            "\n"
            "respawn\n"
            "\n"
            "exec '/opt/it'\\''s here/quillon-validator' >> '/var/log/quillon-validator.log' 2>> "
            "'/var/log/quillon-validator.err'\n");
}

TEST(ServiceFilesTest, InitScriptHeaders) {
  const std::string text = Text(Kind::kSystemV, Definition());
  EXPECT_EQ(text.substr(0, 10), "#!/bin/sh\n");
  // The INIT INFO block is one entry, so its lines must follow each other without a gap, while the
  // separate entries may stand anywhere in the script.
  for (const char* line : {
           "# chkconfig:   2345 87 17",
           "# description: Quillon Offpath Validation Daemon",
           "### BEGIN INIT INFO\n"
           "# Provides:          quillon-validator\n"
           "# Required-Start:    $network $named\n"
           "# Required-Stop:     $network $named\n"
           "# Default-Start:     2 3 4 5\n"
           "# Default-Stop:      0 1 6\n"
           "# Short-Description: Quillon Offpath Validation Daemon\n"
           "# Description:       Quillon Offpath Validation Daemon\n"
           "### END INIT INFO\n",
           "if [ -r '/etc/sysconfig/quillon-validator' ]; then",
           "pid_file=\"/var/run/$svc_name.pid\"",
           "lock_file=\"$lock_dir/$svc_name\"",
           "    '/usr/local/bin/quillon-validator' </dev/null >>\"$stdout_log\" "
           "2>>\"$stderr_log\" &",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(ServiceFilesTest, InitScriptIsValidShellForAwkwardPaths) {
  for (const char* exe : {"/usr/bin/quillon-validator", "/opt/a b/it's/$(reboot)/`x`/validator",
                          "/opt/\"q\"\\;|&<>*?[]{}#~/validator"}) {
    SCOPED_TRACE(exe);
    const std::string text = Text(Kind::kSystemV, Definition(exe, {"--flag", "it's"}));
    for (const char* shell : {"sh", "dash", "bash"}) {
      SCOPED_TRACE(shell);
      // The option -n makes the shell parse the script without running it, so the $(reboot) in a
      // path is not executed. That covers syntax only; what the quoting yields at run time is
      // tested by ShellWordsSurviveARealShell.
      util::Result<CommandResult> r = RunCommand({shell, "-n", "-c", text});
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->exit_status, 0) << r->err;
    }
  }
}

// shellcheck finds nothing in the script as it is installed, whatever the
// executable's path holds. Two notes are expected: SC1091, the settings file
// cannot be followed (it is the administrator's), and SC2016, "$" in single
// quotes does not expand (a path holding "$(" is quoted on purpose).
TEST(ServiceFilesTest, InitScriptPassesShellcheck) {
  testsupport::TempDir dir("servicemgr-shellcheck");
  for (const char* exe : {"/usr/bin/quillon-validator", "/opt/a b/it's/$(reboot)/`x`/validator",
                          "/opt/\"q\"\\;|&<>*?[]{}#~/validator"}) {
    SCOPED_TRACE(exe);
    // Here the script goes to a file, whose path shellcheck is given, while the shells above take
    // the text as an argument.
    const std::string path =
        dir.Write("quillon-validator", Text(Kind::kSystemV, Definition(exe, {"--flag", "it's"})));
    util::Result<CommandResult> r =
        RunCommand({"shellcheck", "--shell=sh", "--exclude=SC1091,SC2016", path});
    ASSERT_TRUE(r.ok()) << r.status().message() << " (scripts/setup installs shellcheck)";
    EXPECT_EQ(r->exit_status, 0) << r->out << r->err;
  }
}

TEST(ServiceFilesTest, ShellWordsSurviveARealShell) {
  for (const char* word : {"", "plain", "two words", "it's", "''", "$HOME", "`id`", "a\\b",
                           "\"quoted\"", "*", "~", "!x", "semi;colon"}) {
    SCOPED_TRACE(word);
    // The format %s adds no line break, so the output can be compared with the word byte for byte.
    // Unquoted, words such as "*" or "$HOME" would be expanded by the shell before printf sees
    // them.
    util::Result<CommandResult> r = RunCommand({"sh", "-c", "printf %s " + ShellWord(word)});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, word);
  }
}

TEST(ServiceFilesTest, Refusals) {
  struct Case {
    const char* what;
    ServiceDefinition def;
    const char* want;
  } cases[] = {
      {"relative path", Definition("bin/quillon-validator"),
       "the service's executable path is not absolute: bin/quillon-validator"},
      {"empty path", Definition(""), "the service's executable path is not absolute: "},
      {"line break in path", Definition("/opt/x\nExecStartPre=/bin/evil"),
       "the service's executable path, name, description, dependencies or arguments hold a "
       "control character"},
      {"line break in argument", Definition("/opt/x", {"a\nb"}),
       "the service's executable path, name, description, dependencies or arguments hold a "
       "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These refusals do not depend on the kind, so the same message is expected from all three.
    for (Kind kind : {Kind::kSystemd, Kind::kSystemV, Kind::kUpstart}) {
      util::Result<std::string> r = ServiceFileText(kind, c.def);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.want);
    }
  }
}

TEST(ServiceFilesTest, SystemdRefusesQuotesInTheExecutablePath) {
  for (const char* exe : {"/opt/it's/validator", "/opt/\"q\"/validator", "/opt/a\\b/validator"}) {
    SCOPED_TRACE(exe);
    util::Result<std::string> r = ServiceFileText(Kind::kSystemd, Definition(exe));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(),
              std::string("systemd does not run an executable whose path holds a quote or a "
                          "backslash: ") +
                  exe);
    // The same paths are accepted for the other two kinds, which write the command with ShellWord,
    // and its single quotes can carry a quote or a backslash.
    EXPECT_TRUE(ServiceFileText(Kind::kSystemV, Definition(exe)).ok());
    EXPECT_TRUE(ServiceFileText(Kind::kUpstart, Definition(exe)).ok());
  }
}

}  // namespace
}  // namespace servicemgr
