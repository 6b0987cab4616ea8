/*
 * Installs, removes, starts, stops and queries a service under systemd, System V init or upstart
 * by writing files and running commands. The constructor settles the kind, which then selects the
 * service file's path, its text and the commands. Install, Remove, Start and Stop wrap private
 * step functions, which check the rights first, then whether the service file exists, and stop at
 * the first failure they do not ignore. Commands go through the machine's runner and the service's
 * files lie under its root, while ServiceExecutable searches this process's own PATH without that
 * prefix.
 */
#include "servicemgr/handle.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "servicemgr/command.h"
#include "util/file_io.h"
#include "util/system_error.h"

namespace servicemgr {
namespace {

constexpr char kSystemdDir[] = "/run/systemd/system";
constexpr char kInitctl[] = "/sbin/initctl";

constexpr char kErrRootPrivileges[] =
    "You must have root user privileges. Possibly using 'sudo' command should help";
constexpr char kErrUnsupportedSystem[] = "Unsupported system";
constexpr char kErrAlreadyInstalled[] = "Service has already been installed";
constexpr char kErrNotInstalled[] = "Service is not installed";
constexpr char kErrAlreadyRunning[] = "Service is already running";
constexpr char kErrAlreadyStopped[] = "Service has already been stopped";

// System V run levels: 2 to 5 start the service, 0, 1 and 6 stop it.
constexpr int kRunLevels[] = {0, 1, 2, 3, 4, 5, 6};

util::Status SystemError(std::string_view op, const std::string& path, int err) {
  return util::Status::Error(util::PathError(op, path, err));
}

// Root rights: `id -g` must print the group number 0.
util::Status RootRights(const util::Result<CommandResult>& r) {
  // A check that could not be run or that failed says nothing about rights, so it is reported as
  // an unsupported system, as is unreadable output below.
  if (!r.ok() || !r->succeeded()) return util::Status::Error(kErrUnsupportedSystem);
  std::string_view out = r->out;
  size_t begin = out.find_first_not_of(" \t\r\n");
  size_t end = out.find_last_not_of(" \t\r\n");
  // Must come before substr, which throws when its start lies past the end of the text.
  if (begin == std::string_view::npos) return util::Status::Error(kErrUnsupportedSystem);
  // `end` is the index of the last non-blank character, hence the + 1: for "0\n" begin and end are
  // both 0 and the length is 1.
  out = out.substr(begin, end + 1 - begin);
  long gid = -1;
  auto [ptr, ec] = std::from_chars(out.data(), out.data() + out.size(), gid);
  // The number must fill the whole text: "0 x" stops from_chars after the 0 and is refused instead
  // of passing as group 0.
  if (ec != std::errc() || ptr != out.data() + out.size()) {
    return util::Status::Error(kErrUnsupportedSystem);
  }
  if (gid != 0) return util::Status::Error(kErrRootPrivileges);
  return util::Status::Ok();
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a program counts. S_ISREG rules out directories,
  // which usually have execute bits, and one execute bit of the three is enough.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program the service runs: the first executable called `name` in an
// absolute directory of PATH, or else the running executable.
util::Result<std::string> ServiceExecutable(const std::string& name) {
  if (const char* path = std::getenv("PATH")) {
    std::string_view dirs = path;
    // With PATH "/usr/bin:bin:/opt/" and the name "web", this tries /usr/bin/web, skips "bin",
    // then tries /opt/web. The last entry has no colon after it, so substr takes the rest and the
    // loop ends.
    while (true) {
      size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      // A relative directory would make the service depend on where it starts.
      if (!dir.empty() && dir[0] == '/') {
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        if (IsExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n < 0) return SystemError("readlink", "/proc/self/exe", errno);
  // readlink cuts a long path without an error and adds no terminator, so a completely filled
  // buffer is treated as too long.
  if (static_cast<size_t>(n) >= self.size()) {
    return util::Result<std::string>::Error("readlink /proc/self/exe: path too long");
  }
  self.resize(static_cast<size_t>(n));
  return self;
}

// Creates `path` with `text`; refuses when it exists. The bits are 0666 less
// the creation mask, then `mode` when given. A file whose writing failed is
// removed again.
util::Status WriteNewFile(const std::string& path, const std::string& text,
                          std::optional<mode_t> mode) {
  // O_EXCL makes the existence test and the creation one step, so a file that appears after the
  // Installed check is not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return SystemError("open", path, errno);
  if (int err = util::WriteAll(fd, text); err != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return SystemError("write", path, err);
  }
  // close can report a write error that was held back until then, so its failure counts as a
  // failed write.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return SystemError("close", path, err);
  }
  // chmod is not subject to the creation mask, so the mode given here is exact, unlike the bits
  // passed to open.
  if (mode && ::chmod(path.c_str(), *mode) != 0) return SystemError("chmod", path, errno);
  return util::Status::Ok();
}

util::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SystemError("remove", path, errno);
  return util::Status::Ok();
}

// The System V link of run level `level`, without the machine's root.
std::string RcLink(int level, const std::string& name) {
  // For "web", level 3 gives /etc/rc3.d/S87web and level 6 gives /etc/rc6.d/K17web. Install and
  // Remove both take the names from here, so links made under an older pattern would not be found
  // on removal.
  bool start = level >= 2 && level <= 5;
  return "/etc/rc" + std::to_string(level) + ".d/" + (start ? "S87" : "K17") + name;
}

std::vector<std::string> ControlCommand(Kind kind, const std::string& name,
                                        const std::string& action) {
  // The word order differs by kind. Starting "web" is "systemctl start web.service", "service web
  // start" or "start web"; for upstart the action is itself the program.
  switch (kind) {
    case Kind::kSystemd:
      return {"systemctl", action, name + ".service"};
    case Kind::kSystemV:
      return {"service", name, action};
    case Kind::kUpstart:
      return {action, name};
  }
  return {};
}

// Leading, trailing and repeated blanks vanish: "  my  web app " becomes "my_web_app". A name of
// blanks alone gives an empty string.
std::string JoinedWords(std::string_view name) {
  std::string out;
  size_t pos = 0;
  while (pos < name.size()) {
    size_t begin = name.find_first_not_of(" \t\n\v\f\r", pos);
    if (begin == std::string_view::npos) break;
    size_t end = name.find_first_of(" \t\n\v\f\r", begin);
    if (end == std::string_view::npos) end = name.size();
    if (!out.empty()) out += '_';
    out.append(name.substr(begin, end - begin));
    pos = end;
  }
  return out;
}

}  // namespace

// systemd is tested first, so a machine that has both marks counts as systemd. Any failure of stat
// on `initctl`, not just a missing file, leads to System V.
Kind ChooseKind(const std::string& systemd_dir, const std::string& initctl) {
  struct stat st;
  if (::stat(systemd_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Kind::kSystemd;
  if (::stat(initctl.c_str(), &st) != 0) return Kind::kSystemV;
  return Kind::kUpstart;
}

std::string ResultText(std::string_view verb, std::string_view description, bool ok) {
  std::string text;
  text.append(verb).append(description).append(":\t\t\t\t\t");
  // Without the colour escapes both marks are eight columns wide, so results line up.
  text += ok ? "[  \033[32mOK\033[0m  ]" : "[\033[31mFAILED\033[0m]";
  return text;
}

// kind_ is computed through OnMachine, which reads machine_. Members are initialised in the order
// of their declaration, so machine_ must stay declared before kind_.
Handle::Handle(std::string_view name, std::string description,
               std::vector<std::string> dependencies, Machine machine)
    : machine_(std::move(machine)),
      kind_(ChooseKind(OnMachine(kSystemdDir), OnMachine(kInitctl))),
      name_(JoinedWords(name)),
      description_(std::move(description)),
      dependencies_(std::move(dependencies)) {}

util::Status Handle::CheckRootRights() const { return RootRights(machine_.run({"id", "-g"})); }

util::Status Handle::RunChecked(const std::vector<std::string>& argv) const {
  // Uses the machine's runner where the free RunChecked calls RunCommand directly, so a fake
  // runner sees these commands as well.
  return CommandStatus(argv, machine_.run(argv));
}

bool Handle::Installed() const {
  struct stat st;
  // Installed means just that the service file can be found; whether it is enabled or linked is
  // not looked at.
  return ::stat(OnMachine(ServiceFilePath(kind_, name_)).c_str(), &st) == 0;
}

RunningState Handle::CheckRunning() const {
  util::Result<CommandResult> r = machine_.run(StatusCommand(kind_, name_));
  if (!r.ok()) return {};
  // A non-zero exit status is not treated as an error here; it goes to ReadRunningCheck together
  // with the output.
  return ReadRunningCheck(kind_, name_, r->exit_status, r->out);
}

OpResult Handle::Install(const std::vector<std::string>& args) {
  util::Status st = InstallSteps(args);
  return {ResultText("Install ", description_, st.ok()), st};
}

OpResult Handle::Remove() {
  util::Status st = RemoveSteps();
  return {ResultText("Removing ", description_, st.ok()), st};
}

OpResult Handle::Start() {
  util::Status st = ControlSteps("start");
  return {ResultText("Starting ", description_, st.ok()), st};
}

OpResult Handle::Stop() {
  util::Status st = ControlSteps("stop");
  return {ResultText("Stopping ", description_, st.ok()), st};
}

util::Status Handle::InstallSteps(const std::vector<std::string>& args) const {
  if (util::Status st = CheckRootRights(); !st.ok()) return st;
  if (Installed()) return util::Status::Error(kErrAlreadyInstalled);

  // The executable and the text are worked out before anything is written, so a failure in either
  // leaves the machine unchanged.
  util::Result<std::string> exe = ServiceExecutable(name_);
  if (!exe.ok()) return exe.status();
  ServiceDefinition def{name_, description_, dependencies_, exe.value(), args};
  util::Result<std::string> text = ServiceFileText(kind_, def);
  if (!text.ok()) return text.status();

  const std::string path = ServiceFilePath(kind_, name_);
  std::optional<mode_t> mode;
  // A systemd unit is only read and keeps the bits it was created with.
  if (kind_ != Kind::kSystemd) mode = 0755;
  if (util::Status st = WriteNewFile(OnMachine(path), text.value(), mode); !st.ok()) return st;

  switch (kind_) {
    case Kind::kSystemd:
      // The unit file stays when either command fails, so another Install is then refused as
      // already installed until Remove has run.
      if (util::Status st = RunChecked({"systemctl", "daemon-reload"}); !st.ok()) return st;
      return RunChecked({"systemctl", "enable", name_ + ".service"});
    case Kind::kSystemV:
      for (int level : kRunLevels) {
        (void)::symlink(path.c_str(), OnMachine(RcLink(level, name_)).c_str());
      }
      return util::Status::Ok();
    case Kind::kUpstart:
      return util::Status::Ok();
  }
  return util::Status::Ok();
}

util::Status Handle::RemoveSteps() const {
  if (util::Status st = CheckRootRights(); !st.ok()) return st;
  if (!Installed()) return util::Status::Error(kErrNotInstalled);

  if (kind_ == Kind::kSystemd) {
    // Runs while the unit file still exists. When it fails the file is kept, so Installed stays
    // true and Remove can be tried again.
    if (util::Status st = RunChecked({"systemctl", "disable", name_ + ".service"}); !st.ok()) {
      return st;
    }
  }
  if (util::Status st = RemoveFile(OnMachine(ServiceFilePath(kind_, name_))); !st.ok()) return st;
  if (kind_ == Kind::kSystemV) {
    for (int level : kRunLevels) (void)::unlink(OnMachine(RcLink(level, name_)).c_str());
  }
  return util::Status::Ok();
}

util::Status Handle::ControlSteps(const std::string& action) const {
  if (util::Status st = CheckRootRights(); !st.ok()) return st;
  if (!Installed()) return util::Status::Error(kErrNotInstalled);
  // Asked afresh for each action, so that starting a running service or stopping a stopped one
  // gives an error without the control command being run.
  bool running = CheckRunning().running;
  if (action == "start" && running) return util::Status::Error(kErrAlreadyRunning);
  if (action == "stop" && !running) return util::Status::Error(kErrAlreadyStopped);
  return RunChecked(ControlCommand(kind_, name_, action));
}

OpResult Handle::Status() {
  if (util::Status st = CheckRootRights(); !st.ok()) return {"", st};
  if (!Installed()) return {"Status could not defined", util::Status::Error(kErrNotInstalled)};
  // A stopped service is an answer and not a failure: the status is ok and only the text tells the
  // difference.
  return {RunningText(CheckRunning()), util::Status::Ok()};
}

}  // namespace servicemgr
