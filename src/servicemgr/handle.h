// Handle: registers a service with the machine's service manager (systemd,
// System V init or upstart) and controls it there.
//
// The kind of service manager is chosen once, when the handle is made. The
// manager's own state (installed, enabled, running) lives outside the process
// and every operation reads it afresh; the handle keeps none of it.
//
// Every operation first checks for root rights by running `id -g`, then
// returns a result text and an error. Install, Remove, Start and Stop return
// "<verb><description>:" followed by five tabs and a coloured mark
// ("[  OK  ]" in green or "[FAILED]" in red), and the error beside it when the
// operation failed. Steps done before a failed step are not undone.
//
// What the handle sees of the machine goes through a Machine: a root folder
// that prefixes every path it looks at or writes, and the runner of the
// commands. The executable's own machine is the default; tests give a
// temporary folder and a fake runner.
//
// Thread-safety: one operation at a time (they run commands and change files
// that other processes see).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "servicemgr/command.h"
#include "servicemgr/running_check.h"
#include "servicemgr/service_files.h"
#include "util/status.h"

namespace servicemgr {

// The result text of an operation and its error.
using OpResult = std::pair<std::string, util::Status>;

// Runs one command line as RunCommand does.
using CommandRunner =
    std::function<util::Result<CommandResult>(const std::vector<std::string>& argv)>;

struct Machine {
  // Prefixed to every path that the handle looks at or writes (the kind's
  // marks, the service file, the System V links): "" for the real root. The
  // links point to the service file's path without it, as the machine whose
  // root it is sees it.
  std::string root;
  CommandRunner run = RunCommand;
};

// systemd when `systemd_dir` is a directory; otherwise System V init when
// `initctl` does not exist; otherwise upstart.
Kind ChooseKind(const std::string& systemd_dir, const std::string& initctl);

// "<verb><description>:", five tabs, then "[  OK  ]" or "[FAILED]" with the
// word coloured (escape 32 green or 31 red, reset with escape 0).
std::string ResultText(std::string_view verb, std::string_view description, bool ok);

class Handle {
 public:
  // A handle for a service: `name` with its blank-separated words joined by
  // "_", a one-line description and the systemd units that it requires and
  // follows, on `machine`. The kind is chosen from the machine's
  // /run/systemd/system and /sbin/initctl.
  Handle(std::string_view name, std::string description, std::vector<std::string> dependencies,
         Machine machine = {});

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }

  // Writes the service file (created new, permission bits 0666 less the
  // creation mask; 0755 for System V and upstart) for the executable named
  // like the service first on PATH, or else the running one, started with
  // `args`; then for systemd runs systemctl daemon-reload and enable, for
  // System V links the script into /etc/rc[0-6].d (link failures ignored).
  // Fails when the service file already exists.
  OpResult Install(const std::vector<std::string>& args);
  // Undoes Install: systemctl disable and the unit file; the init script and
  // its links (link failures ignored); the job file. Fails when not installed.
  OpResult Remove();
  // Starts the service. Fails when not installed or already running.
  OpResult Start();
  // Stops the service. Fails when not installed or not running.
  OpResult Stop();
  // Changes nothing. "Service (pid  N) is running...", "Service is
  // running..." or "Service is stopped"; "Status could not defined" with an
  // error when not installed; an empty text and the error when the rights
  // check fails.
  OpResult Status();

 private:
  util::Status InstallSteps(const std::vector<std::string>& args) const;
  util::Status RemoveSteps() const;
  // `action` is "start" or "stop".
  util::Status ControlSteps(const std::string& action) const;
  util::Status CheckRootRights() const;
  util::Status RunChecked(const std::vector<std::string>& argv) const;
  // `path` on the machine, seen from this process.
  std::string OnMachine(const std::string& path) const { return machine_.root + path; }
  bool Installed() const;
  RunningState CheckRunning() const;

  // Constant after construction.
  Machine machine_;
  Kind kind_;
  std::string name_;
  std::string description_;
  std::vector<std::string> dependencies_;
};

}  // namespace servicemgr
