// The files that register a service with each kind of service manager: the
// systemd unit, the System V init script and the upstart job, with the place
// each is installed to.
//
// Every value written into a file is quoted for that file's syntax, so that an
// executable path with blanks, "$" or "%" (and for System V and upstart also
// quotes) is run as it is.
//
// Thread-safety: plain functions of their arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace servicemgr {

enum class Kind { kSystemd, kSystemV, kUpstart };

// What a service file describes.
struct ServiceDefinition {
  std::string name;                       // the service's name, without blanks
  std::string description;                // one line
  std::vector<std::string> dependencies;  // systemd units that it requires and follows
  std::string executable;                 // the absolute path of the program it runs
  std::vector<std::string> args;          // the arguments it runs the program with
};

// Where the file of a service `name` lives: /etc/systemd/system/NAME.service,
// /etc/init.d/NAME or /etc/init/NAME.conf.
std::string ServiceFilePath(Kind kind, const std::string& name);

// The file's text. Fails when the executable path is not absolute, when a
// value holds a control character (a line break would end the line that
// carries it in all three formats), and for systemd when the executable path
// holds a quote or a backslash (systemd refuses to run such a path).
util::Result<std::string> ServiceFileText(Kind kind, const ServiceDefinition& def);

// One argument for a systemd command line: in double quotes, with backslash
// and double quote escaped, "%" doubled (specifier) and "$" doubled
// (variable).
std::string SystemdWord(std::string_view word);

// One word for a POSIX shell: in single quotes, each single quote written as
// '\''.
std::string ShellWord(std::string_view word);

}  // namespace servicemgr
