"""A Debian 12 root booted by a real systemd as PID 1 of a container, for tests of
the package and the service under the real service manager.

    root = debootstrap_root(cache_dir, ["systemd", ...])   # once; kept in the build tree
    with Container(root, "name", binds={"/host/dir": "/mnt/x"}) as c:
        c.run("systemctl", "is-system-running")

The root is made by debootstrap (variant minbase) from the mirror that this
machine's apt uses, once, and reused while its package list is the same. The
container boots it with --volatile=overlay: every change made inside lands in a
tmpfs and goes away with the container, so the cached root stays clean and each
test run starts from the same state. Its network is private (loopback only).
Commands run inside through nsenter into every namespace of the container's
PID 1. Needs root, systemd-nspawn (systemd-container) and debootstrap.
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import time

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Unavailable(Exception):
    """The container cannot be made on this machine (the message says why)."""


def wait_for(predicate, timeout=60.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def apt_mirror():
    """The first Debian mirror that apt's sources name for bookworm."""
    texts = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            with open(path) as f:
                texts.append(f.read())
        except OSError:
            pass
    for text in texts:
        # deb822: a stanza with URIs: and Suites: bookworm
        for stanza in re.split(r"\n\s*\n", text):
            uris = re.search(r"^URIs:\s*(\S+)", stanza, re.M)
            suites = re.search(r"^Suites:(.*)$", stanza, re.M)
            if uris and suites and "bookworm" in suites.group(1).split():
                return uris.group(1)
        m = re.search(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+bookworm\s", text, re.M)
        if m:
            return m.group(1)
    raise Unavailable("no bookworm mirror in apt's sources")


def debootstrap_root(cache_dir, packages):
    """A minbase bookworm root with `packages`, in cache_dir/root; made on the first call
    and reused while the list is the same (cache_dir/root.packages). Raises Unavailable
    when the tools are missing or debootstrap fails (for example without a mirror)."""
    for tool in ("debootstrap", "systemd-nspawn", "nsenter"):
        if shutil.which(tool) is None:
            raise Unavailable(f"{tool} is not installed (scripts/setup installs it)")
    root = os.path.join(cache_dir, "root")
    stamp = root + ".packages"
    wanted = ",".join(sorted(packages))
    if os.path.isfile(stamp) and open(stamp).read() == wanted and os.path.isdir(root):
        return root
    os.makedirs(cache_dir, exist_ok=True)
    for old in (root, root + ".new"):
        shutil.rmtree(old, ignore_errors=True)
    mirror = apt_mirror()
    log = os.path.join(cache_dir, "debootstrap.log")
    with open(log, "w") as out:
        r = subprocess.run(["debootstrap", "--variant=minbase", "--include=" + wanted,
                            "bookworm", root + ".new", mirror],
                           stdout=out, stderr=subprocess.STDOUT, timeout=900)
    if r.returncode != 0:
        tail = open(log).read()[-2000:]
        raise Unavailable(f"debootstrap from {mirror} failed (exit {r.returncode}):\n{tail}")
    os.rename(root + ".new", root)
    with open(stamp, "w") as f:
        f.write(wanted)
    return root


def _cgroup_dirs(name):
    """The cgroup folders of our own for the starting process: both hierarchies of a
    hybrid set-up, or the one of a unified one."""
    hybrid = [d for d in ("/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd") if os.path.isdir(d)]
    bases = hybrid or ["/sys/fs/cgroup"]
    return [os.path.join(b, name) for b in bases]


def _descendants(pid):
    out = []
    for task in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            kids = open(task).read().split()
        except OSError:
            continue
        for k in kids:
            out.append(int(k))
            out += _descendants(int(k))
    return out


def _container_init(pid):
    """The pid (as seen here) of the container's PID 1 among the descendants of `pid`."""
    for d in _descendants(pid):
        try:
            status = open(f"/proc/{d}/status").read()
        except OSError:
            continue
        m = re.search(r"^NSpid:\s*(.*)$", status, re.M)
        if m and len(m.group(1).split()) > 1 and m.group(1).split()[-1] == "1":
            return d
    return None


class Container:
    def __init__(self, root, name, binds=(), workdir=None, private_network=True):
        self.name = name
        self.workdir = workdir or os.path.dirname(root)
        self.cgroups = _cgroup_dirs(name)
        for d in self.cgroups:
            if os.path.isdir(d):
                os.rmdir(d)
            os.makedirs(d)
        procs = [os.path.join(d, "cgroup.procs") for d in self.cgroups]

        def own_cgroup():
            # Without a cgroup of its own, containers started side by side share one.
            for p in procs:
                with open(p, "w") as f:
                    f.write("0")

        argv = ["systemd-nspawn", "-D", root, "--boot", "--register=no", "--keep-unit",
                "--console=read-only", "-M", name, "--volatile=overlay"]
        if private_network:
            argv.append("--private-network")
        for host, inside in dict(binds).items():
            argv.append(f"--bind-ro={host}:{inside}")
        self.log_path = os.path.join(self.workdir, name + ".console.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, preexec_fn=own_cgroup)
        try:
            self.pid1 = wait_for(lambda: self._init_or_exit(), timeout=60, what="the container's init")
            state = wait_for(lambda: self._system_state(), timeout=90,
                             what="the container's systemd to finish booting")
            if state not in ("running", "degraded"):
                raise AssertionError(f"container state {state}: {self.console()}")
        except BaseException:
            self.close()
            raise

    def _init_or_exit(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"systemd-nspawn ended ({self.proc.returncode}): {self.console()}")
        return _container_init(self.proc.pid)

    def _system_state(self):
        r = self.run("systemctl", "is-system-running", check=False, timeout=30)
        state = r.stdout.strip()
        # "offline" too while PID 1 has not yet become systemd.
        return state if state not in ("", "offline", "initializing", "starting") else None

    def console(self):
        self.log.flush()
        return open(self.log_path, errors="replace").read()[-3000:]

    def run(self, *argv, check=True, input=None, timeout=120, env=None):
        """Runs argv inside the container; returns the CompletedProcess (text)."""
        full_env = {"PATH": PATH, "LANG": "C.UTF-8", "HOME": "/root", "TERM": "dumb"}
        full_env.update(env or {})
        r = subprocess.run(["nsenter", "-t", str(self.pid1), "-a", "--", "/usr/bin/env", "-i",
                            *[f"{k}={v}" for k, v in full_env.items()], *argv],
                           input=input, capture_output=True, text=True, timeout=timeout)
        if check:
            assert r.returncode == 0, f"{argv}: exit {r.returncode}\n{r.stdout}\n{r.stderr}"
        return r

    def sh(self, script, **kw):
        return self.run("/bin/sh", "-ec", script, **kw)

    def read(self, path):
        return self.run("cat", path).stdout

    def write(self, path, text):
        """Writes `text` into `path` inside, keeping the file's owner and mode."""
        self.run("/bin/sh", "-ec", 'cat > "$0"', path, input=text)

    def host_path(self, path):
        """Where the container's `path` is seen from here."""
        return f"/proc/{self.pid1}/root{path}"

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(30)
        # What nspawn left behind (a container killed while it booted): every
        # process still in our cgroups.
        for d in self.cgroups:
            for sub, _, files in os.walk(d):
                if "cgroup.procs" not in files:
                    continue
                for pid in open(os.path.join(sub, "cgroup.procs")).read().split():
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except OSError:
                        pass
        self.log.close()
        for d in self.cgroups:
            # nspawn leaves empty folders below ours; killed processes take a moment to go.
            def removed():
                for sub, _, _ in sorted(os.walk(d), key=lambda w: -len(w[0])):
                    try:
                        os.rmdir(sub)
                    except OSError:
                        pass
                return not os.path.exists(d)
            try:
                wait_for(removed, timeout=10, what=f"{d} removed")
            except AssertionError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
