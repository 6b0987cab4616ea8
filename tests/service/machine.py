"""A private machine for the service tests: a mount namespace of its own.

PrivateMachine starts tests/service/private_machine.py in a new mount
namespace (unshare -m) and runs commands in it with nsenter, with the stubs of
the service managers' commands (tests/service/stub) first on PATH. The files
the commands write land in the namespace's tmpfs mounts; from outside they
are read through /proc/PID/root. Needs root.
"""
import os
import select
import signal
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STUB = os.path.join(HERE, "stub")
HOLDER = os.path.join(HERE, "private_machine.py")
STUB_NAMES = ("systemctl", "service", "initctl", "start", "stop", "status")
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def process_alive(pid):
    """True while `pid` runs (a process that ended but is not reaped does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


class PrivateMachine:
    def __init__(self, kind, base):
        self.kind = kind
        self.base = str(base)
        self.stubs = os.path.join(self.base, "stubs")
        self.state = os.path.join(self.base, "stub-state")
        self.log = os.path.join(self.base, "calls.log")
        workdir = os.path.join(self.base, "machine")
        for d in (self.stubs, self.state, workdir):
            os.makedirs(d)
        for name in STUB_NAMES:
            os.symlink(STUB, os.path.join(self.stubs, name))
        open(self.log, "w").close()
        self.holder = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "/usr/bin/python3", HOLDER, kind,
             workdir, STUB],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The holder says "ready" once its mounts are in place.
        ready, _, _ = select.select([self.holder.stdout], [], [], 30.0)
        if not ready or self.holder.stdout.readline().strip() != "ready":
            self.holder.kill()
            self.holder.stdin.close()
            err = self.holder.stderr.read()
            self.holder.wait(timeout=60)
            raise RuntimeError(f"cannot set up the private machine: {err}")
        self.pid = self.holder.pid  # unshare execs the holder: same process

    def env(self, path=(), extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON")}
        env["PATH"] = ":".join([self.stubs, *path, SYSTEM_PATH])
        env["SVC_STUB_LOG"] = self.log
        env["SVC_STUB_STATE"] = self.state
        env.update(extra or {})
        return env

    def run(self, argv, path=(), env=None, as_nobody=False, umask=0o022, timeout=120):
        """Runs `argv` in the machine; `path` goes on PATH after the stubs."""
        cmd = ["nsenter", "-t", str(self.pid), "-m", "--"]
        if as_nobody:
            cmd += ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        return subprocess.run(cmd + list(argv), env=self.env(path, env), capture_output=True,
                              text=True, timeout=timeout, umask=umask)

    def _resolve(self, parts):
        """The machine's path of `parts` with every symbolic link followed
        inside the machine (its absolute targets start at the machine's root)."""
        resolved, hops = [], 0
        parts = list(parts)
        while parts:
            part = parts.pop(0)
            if part in ("", "."):
                continue
            if part == "..":
                resolved = resolved[:-1]
                continue
            candidate = resolved + [part]
            outside = f"/proc/{self.pid}/root/" + "/".join(candidate)
            if os.path.islink(outside):
                hops += 1
                if hops > 40:
                    raise OSError(f"too many symbolic links in {'/'.join(candidate)}")
                target = os.readlink(outside)
                if target.startswith("/"):
                    resolved = []
                parts = target.split("/") + parts
                continue
            resolved = candidate
        return resolved

    def host_path(self, path, follow=False):
        """Where the machine's `path` is seen from outside: its directory with
        links followed inside the machine, and its last name followed too when
        `follow` is set."""
        parts = path.strip("/").split("/")
        if follow:
            inside = self._resolve(parts)
        else:
            inside = self._resolve(parts[:-1]) + parts[-1:]
        return f"/proc/{self.pid}/root/" + "/".join(inside)

    def exists(self, path):
        return os.path.lexists(self.host_path(path))

    def read(self, path):
        with open(self.host_path(path, follow=True)) as f:
            return f.read()

    def write(self, path, text):
        with open(self.host_path(path, follow=True), "w") as f:
            f.write(text)

    def mode(self, path):
        return os.lstat(self.host_path(path)).st_mode & 0o7777

    def calls(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def clear_calls(self):
        open(self.log, "w").close()

    def pid_file(self, path):
        """The process id in the machine's file `path`."""
        return int(self.read(path).strip())

    def processes(self):
        """The processes in the machine besides the holder: every one of them
        was started by a test."""
        ns = os.readlink(f"/proc/{self.pid}/ns/mnt")
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.pid:
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/mnt") == ns:
                    found.append(int(entry))
            except OSError:
                pass
        return found

    def close(self):
        for pid in self.processes():
            if process_alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.holder.stdin.close()
        try:
            self.holder.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.holder.kill()
            self.holder.wait()
        self.holder.stdout.close()
        self.holder.stderr.close()


def wait_until_gone(pid, timeout=30.0):
    deadline = time.monotonic() + timeout
    while process_alive(pid):
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} still runs")
        time.sleep(0.05)
