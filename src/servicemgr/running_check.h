// Reading whether a service runs from what its service manager's status
// command printed, and the texts that Status shows for it.
//
// Thread-safety: plain functions of their arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "servicemgr/service_files.h"

namespace servicemgr {

struct RunningState {
  bool running = false;
  std::string pid;  // the process id when the output named one, else empty
};

// The status command of a service `name`: systemctl status NAME.service,
// service NAME status, or status NAME.
std::vector<std::string> StatusCommand(Kind kind, const std::string& name);

// Whether the service runs, from a run of StatusCommand that exited with
// `exit_status` (-1 when it could not be run or a signal ended it) and printed
// `output`. A status command that fails means stopped. Otherwise:
//   systemd:  the output holds "Active: active"; pid from "Main PID: N";
//   System V: the output names the service; pid from "pid  N";
//   upstart:  the output holds NAME followed by " start/running"; pid from
//             "process N".
RunningState ReadRunningCheck(Kind kind, const std::string& name, int exit_status,
                              std::string_view output);

// Status's text: "Service (pid  N) is running...", "Service is running..." or
// "Service is stopped".
std::string RunningText(const RunningState& state);

}  // namespace servicemgr
