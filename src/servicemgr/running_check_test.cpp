/*
 * Pins down the status command of each kind and how its output is read. The table sends an exit
 * status and an output through ReadRunningCheck and RunningText in one go, so a row states only
 * the final text. The pid is thus checked through that text, where an empty one shows as "Service
 * is running..." without a number.
 */
#include "servicemgr/running_check.h"

#include <gtest/gtest.h>

namespace servicemgr {
namespace {

constexpr char kName[] = "quillon-validator";

TEST(RunningCheckTest, StatusCommands) {
  // The word order differs between the kinds: systemctl and status take the name last, while
  // service takes it before the verb.
  EXPECT_EQ(StatusCommand(Kind::kSystemd, kName),
            (std::vector<std::string>{"systemctl", "status", "quillon-validator.service"}));
  EXPECT_EQ(StatusCommand(Kind::kSystemV, kName),
            (std::vector<std::string>{"service", "quillon-validator", "status"}));
  EXPECT_EQ(StatusCommand(Kind::kUpstart, kName),
            (std::vector<std::string>{"status", "quillon-validator"}));
}

TEST(RunningCheckTest, Outputs) {
  // The rows separate three kinds of evidence: exit status, wording and pid. For example, "pid 12"
  // with one blank does not match the two blanks searched for, so the service counts as running
  // but without a number, while "start/starting" follows the name without being " start/running"
  // and counts as stopped.
  struct Case {
    const char* what;
    Kind kind;
    int exit_status;
    const char* output;
    const char* want;
  } cases[] = {
      {"systemd active", Kind::kSystemd, 0,
       "* quillon-validator.service - Quillon Offpath Validation Daemon\n"
       "     Loaded: loaded (/etc/systemd/system/quillon-validator.service; enabled)\n"
       "     Active: active (running) since Mon 2024-01-01 10:00:00 UTC; 5s ago\n"
       "   Main PID: 1234 (quillon-validat)\n",
       "Service (pid  1234) is running..."},
      {"systemd active without a process", Kind::kSystemd, 0, "     Active: active (exited)\n",
       "Service is running..."},
      {"systemd first Main PID with digits", Kind::kSystemd, 0,
       "Active: active\nMain PID: none\nMain PID: 77 (x)\n", "Service (pid  77) is running..."},
      {"systemd inactive", Kind::kSystemd, 3, "     Active: inactive (dead)\n",
       "Service is stopped"},
      {"systemd activating", Kind::kSystemd, 0, "     Active: activating (start)\n",
       "Service is stopped"},
      {"systemd status fails", Kind::kSystemd, -1, "", "Service is stopped"},
      {"System V running", Kind::kSystemV, 0, "quillon-validator (pid  4321) is running...\n",
       "Service (pid  4321) is running..."},
      {"System V running, no pid", Kind::kSystemV, 0, "quillon-validator is running\n",
       "Service is running..."},
      // The stopped line names the service too: only the exit status tells.
      {"System V stopped", Kind::kSystemV, 3, "quillon-validator is stopped\n",
       "Service is stopped"},
      {"System V dead with pid file", Kind::kSystemV, 1,
       "quillon-validator is dead but its pid file exists\n", "Service is stopped"},
      {"System V other output", Kind::kSystemV, 0, "something else (pid  9)\n",
       "Service is stopped"},
      {"System V one blank before the pid", Kind::kSystemV, 0, "quillon-validator pid 12\n",
       "Service is running..."},
      {"upstart running", Kind::kUpstart, 0, "quillon-validator start/running, process 1234\n",
       "Service (pid  1234) is running..."},
      {"upstart starting", Kind::kUpstart, 0, "quillon-validator start/starting\n",
       "Service is stopped"},
      {"upstart stopped", Kind::kUpstart, 0, "quillon-validator stop/waiting\n",
       "Service is stopped"},
      {"upstart unknown job", Kind::kUpstart, 1, "", "Service is stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same name is passed for each row; the System V and upstart readings depend on it, the
    // systemd one does not use it.
    EXPECT_EQ(RunningText(ReadRunningCheck(c.kind, kName, c.exit_status, c.output)), c.want);
  }
}

}  // namespace
}  // namespace servicemgr
