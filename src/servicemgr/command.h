// Running the service manager's commands (systemctl, service, start, id ...)
// as child processes, without a shell.
//
// The child gets the argument vector as given (the program is looked up on
// PATH), the parent's environment, /dev/null as standard input, and an empty
// signal mask with SIGPIPE at its default effect: the daemon blocks SIGINT and
// SIGTERM, and the script modules ignore SIGPIPE process-wide, and neither
// may leak into the commands we run.
//
// Thread-safety: RunCommand may be called from any thread; every descriptor
// it opens is close-on-exec.
#pragma once

#include <string>
#include <vector>

#include "util/status.h"

namespace servicemgr {

// What a command that ran printed and how it ended.
struct CommandResult {
  int exit_status = -1;  // its exit status; -1 when a signal ended it
  int signal = 0;        // the signal that ended it, or 0
  std::string out;       // everything it wrote to standard output
  std::string err;       // everything it wrote to standard error

  bool succeeded() const { return exit_status == 0; }
};

// Runs `argv` (argv[0] looked up on PATH) and waits for it to end.
// Returns an error ("cannot run ...") only when it could not be started.
// REQUIRES: !argv.empty()
util::Result<CommandResult> RunCommand(const std::vector<std::string>& argv);

// The outcome of `r`, a run of `argv`, as a status: ok when the command ran
// and exited with 0; otherwise an error naming the command line and how it
// failed ("systemctl daemon-reload: exit status 1: <first line it wrote to
// standard error>").
util::Status CommandStatus(const std::vector<std::string>& argv,
                           const util::Result<CommandResult>& r);

// RunCommand, then CommandStatus.
util::Status RunChecked(const std::vector<std::string>& argv);

}  // namespace servicemgr
