/*
 * Runs a program as a child process, collects what it writes on its two output streams and turns
 * the outcome into a status. RunCommand makes a pipe for each stream, spawns the child, closes its
 * own write ends, drains the read ends and only then reaps the child. CommandStatus words the
 * result and RunChecked chains the two. A command that ran and failed is still a good result from
 * RunCommand; it becomes an error in CommandStatus.
 */
#include "servicemgr/command.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/system_error.h"

extern char** environ;

namespace servicemgr {
namespace {

// Joins the words with blanks and no quoting, so the text suits messages but cannot be split back:
// {"sh", "-c", "exit 4"} gives "sh -c exit 4".
std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Setting fd_ to -1 makes a second call do nothing, so RunCommand can close an end early and the
  // destructor will not close a reused number.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// posix_spawn's attribute and file-action records, destroyed on scope exit.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Reads both pipes to their end, whichever has data first, so that a child
// that fills one of them never blocks.
bool Drain(int out_fd, int err_fd, std::string* out, std::string* err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    // There is no time limit. poll skips entries whose descriptor is negative, which is how a
    // finished stream drops out of the wait.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a pipe whose writers are gone may report POLLHUP
      // alone, and it takes the read returning 0 to count it as finished.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;  // end of file (or a read error: nothing more to get)
        --open_count;
      }
    }
  }
  return true;
}

}  // namespace

util::Result<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  const std::string line = CommandLine(argv);
  auto fail = [&](int err) {
    return util::Result<CommandResult>::Error(
        fmt::format("cannot run {}: {}", line, util::ErrnoText(err)));
  };
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of children that other threads spawn meanwhile; a stray
  // write end there would delay end of file here. The copies that dup2 makes in our child do not
  // carry the flag, so they survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(setup.attr(), &none);
  posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  // The mask and the default set stored above take effect only with these flags.
  posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), out_write.get(), 1);
  posix_spawn_file_actions_adddup2(setup.actions(), err_write.get(), 2);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  // posix_spawnp returns its error number instead of reporting it through errno, hence the
  // parameter of `fail`.
  if (rc != 0) return fail(rc);
  // While the parent holds a write end, read never reports end of file and Drain would wait
  // forever.
  out_write.Close();
  err_write.Close();

  CommandResult result;
  bool drained = Drain(out_read.get(), err_read.get(), &result.out, &result.err);
  // Saved before the calls below can overwrite errno; it is used only when Drain failed.
  int drain_errno = errno;
  out_read.Close();  // a child still writing now gets EPIPE, never blocks
  err_read.Close();
  int wstatus = 0;
  // Waiting comes after draining, because a child blocked on a full pipe would never exit. The
  // child is reaped even when Drain failed, so that no zombie stays behind.
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return fail(errno);
  }
  if (!drained) return fail(drain_errno);
  if (WIFEXITED(wstatus)) {
    result.exit_status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

util::Status CommandStatus(const std::vector<std::string>& argv,
                           const util::Result<CommandResult>& r) {
  if (!r.ok()) return r.status();
  if (r->succeeded()) return util::Status::Ok();
  std::string text = CommandLine(argv);
  // exit_status keeps its initial -1 when a signal ended the child, so the sign tells the two
  // cases apart.
  if (r->exit_status >= 0) {
    text += fmt::format(": exit status {}", r->exit_status);
  } else {
    text += fmt::format(": killed by signal {} ({})", r->signal, strsignal(r->signal));
  }
  // The first line that the command wrote to standard error says why.
  size_t begin = r->err.find_first_not_of(" \t\r\n");
  if (begin != std::string::npos) {
    size_t end = r->err.find_first_of("\r\n", begin);
    // For "\n  Failed  \nmore", begin is 3 and end is 11, which takes "Failed  " and trims it to
    // "Failed" below. Without a line end, the npos count takes the rest.
    std::string why = r->err.substr(begin, end == std::string::npos ? end : end - begin);
    while (!why.empty() && (why.back() == ' ' || why.back() == '\t')) why.pop_back();
    text += ": " + why;
  }
  return util::Status::Error(text);
}

util::Status RunChecked(const std::vector<std::string>& argv) {
  return CommandStatus(argv, RunCommand(argv));
}

}  // namespace servicemgr
