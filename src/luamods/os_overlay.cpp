#include "luamods/os_overlay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <optional>

#include "luamods/run_watchdog.h"
#include "luamods/script_stop.h"

extern char** environ;

namespace luamods {
namespace {

constexpr char kShell[] = "/bin/sh";
constexpr int kFailedSpawn = -1;

// posix_spawn's attribute and file-action records, destroyed on scope exit.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }

  // Starts "/bin/sh -c cmd"; returns its pid, or -1 with `*err` set.
  pid_t Spawn(const char* cmd, int* err) {
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(cmd), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kShell, &actions_, &attr_, argv, environ);
    if (rc != 0) {
      *err = rc;
      return -1;
    }
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// The wait status that waitpid would give for `info`.
int WaitStatus(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status;
    case CLD_DUMPED:
      return info.si_status | 0x80;
    default:
      return 0;
  }
}

int MillisUntil(ScriptStop::Clock::time_point at) {
  auto left = at - ScriptStop::Clock::now();
  if (left <= ScriptStop::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000 * 1000 * 1000 ? 1000 * 1000 * 1000 : static_cast<int>(ms);
}

// Waits until `pid` has ended, without reaping it, and sets `*status` to its
// wait status (-1 when it cannot be waited for). Returns false, without
// waiting further, once the stop of `L` is over.
bool WaitForChild(lua_State* L, pid_t pid, int* status) {
  ScriptStop* stop = StopOf(L);
  // glibc's pidfd_open header lacks C linkage for C++; the system call itself.
  const int child_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      *status = -1;
      ended = true;
      break;
    }
    if (info.si_pid == pid) {
      *status = WaitStatus(info);
      ended = true;
      break;
    }
    if (stop != nullptr && stop->Over()) break;
    int ms = child_fd >= 0 ? -1 : static_cast<int>(ScriptStop::kPollSlice.count());
    int stop_fd = -1;
    if (stop != nullptr) {
      if (std::optional<ScriptStop::Clock::time_point> end = stop->EndsAt()) {
        const int left = MillisUntil(*end);
        ms = ms < 0 ? left : std::min(ms, left);
      }
      if (!stop->Raised()) stop_fd = stop->descriptor();
    }
    pollfd fds[2] = {{child_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    ::poll(fds, 2, ms);
  }
  if (child_fd >= 0) ::close(child_fd);
  return ended;
}

// Registers `pid` with the run's watchdog; a state without one keeps no
// record, and its children are reaped where they are waited for.
void Hold(lua_State* L, pid_t pid) {
  if (RunWatchdog* w = WatchdogOf(L)) w->AddChild(pid);
}

// The child has ended (or the run is over): with a watchdog it stays held
// until the run ends; without, its group is ended and it is reaped now.
void Release(lua_State* L, pid_t pid, bool ended) {
  RunWatchdog* w = WatchdogOf(L);
  if (w != nullptr && ended) {
    w->ChildEnded(pid);
    return;
  }
  if (w != nullptr) {
    w->EndChild(pid);
    return;
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int ExitRefused(lua_State* L) {
  luaL_where(L, 1);
  lua_pushstring(L, kOsExitRefused);
  lua_concat(L, 2);
  return lua_error(L);
}

int Execute(lua_State* L) {
  const char* cmd = luaL_optstring(L, 1, nullptr);
  if (cmd == nullptr) {
    lua_pushinteger(L, 1);  // a shell is there
    return 1;
  }
  SpawnSetup setup;
  int err = 0;
  const pid_t pid = setup.Spawn(cmd, &err);
  if (pid < 0) {
    lua_pushinteger(L, kFailedSpawn);
    return 1;
  }
  Hold(L, pid);
  int status = -1;
  const bool ended = WaitForChild(L, pid, &status);
  Release(L, pid, ended);
  if (!ended) EndRunAtStop(L);
  lua_pushinteger(L, status);
  return 1;
}

// The io library calls a file's "__close" from its environment table; the
// table of a popen file holds it and the child's pid.
int PopenClose(lua_State* L) {
  auto** file = static_cast<FILE**>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  lua_getfenv(L, 1);
  lua_getfield(L, -1, "pid");
  const auto pid = static_cast<pid_t>(lua_tointeger(L, -1));
  lua_pop(L, 2);
  const int closed = std::fclose(*file);
  const int close_errno = errno;
  *file = nullptr;
  RunWatchdog* w = WatchdogOf(L);
  // A child that the run's end has already ended and reaped is not waited
  // for again (its pid may belong to another process by now).
  if (pid > 0 && (w == nullptr || w->HoldsChild(pid))) {
    int status = -1;
    const bool ended = WaitForChild(L, pid, &status);
    Release(L, pid, ended);
    // Not ended here: a close may run from a finaliser. The run's next stop
    // check ends it.
  }
  if (closed != 0) {
    lua_pushnil(L);
    lua_pushstring(L, std::strerror(close_errno));
    lua_pushinteger(L, close_errno);
    return 3;
  }
  lua_pushboolean(L, 1);
  return 1;
}

int PushOpenFailure(lua_State* L, const char* cmd, int err) {
  lua_pushnil(L);
  lua_pushfstring(L, "%s: %s", cmd, std::strerror(err));
  lua_pushinteger(L, err);
  return 3;
}

int Popen(lua_State* L) {
  const char* cmd = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  // As popen: "r" or "w", optionally followed by "e" (close on exec).
  const bool reading = mode[0] == 'r';
  if ((mode[0] != 'r' && mode[0] != 'w') || (mode[1] != '\0' && std::strcmp(mode + 1, "e") != 0)) {
    return PushOpenFailure(L, cmd, EINVAL);
  }
  auto** file = static_cast<FILE**>(lua_newuserdata(L, sizeof(FILE*)));
  *file = nullptr;
  luaL_getmetatable(L, LUA_FILEHANDLE);
  lua_setmetatable(L, -2);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return PushOpenFailure(L, cmd, errno);
  const int ours = reading ? fds[0] : fds[1];
  const int theirs = reading ? fds[1] : fds[0];
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(setup.actions(), theirs, reading ? 1 : 0);
  int err = 0;
  const pid_t pid = setup.Spawn(cmd, &err);
  ::close(theirs);
  if (pid < 0) {
    ::close(ours);
    return PushOpenFailure(L, cmd, err);
  }
  Hold(L, pid);
  *file = ::fdopen(ours, reading ? "r" : "w");
  if (*file == nullptr) {
    const int e = errno;
    ::close(ours);
    Release(L, pid, false);
    return PushOpenFailure(L, cmd, e);
  }
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, PopenClose);
  lua_setfield(L, -2, "__close");
  lua_pushinteger(L, pid);
  lua_setfield(L, -2, "pid");
  lua_setfenv(L, -2);
  return 1;
}

void Replace(lua_State* L, const char* lib, const char* name, lua_CFunction f) {
  lua_getglobal(L, lib);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcfunction(L, f);
  lua_setfield(L, -2, name);
  lua_pop(L, 1);
}

}  // namespace

void OverlayOs(lua_State* L, bool keep_exit) {
  if (!keep_exit) Replace(L, LUA_OSLIBNAME, "exit", ExitRefused);
  Replace(L, LUA_OSLIBNAME, "execute", Execute);
  Replace(L, LUA_IOLIBNAME, "popen", Popen);
}

}  // namespace luamods
