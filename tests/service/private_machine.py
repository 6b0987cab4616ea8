"""Makes the current mount namespace a private machine for service tests.

Run as root inside a fresh mount namespace (unshare -m --propagation private)
with the kind of machine and a scratch directory:

    unshare -m --propagation private python3 private_machine.py KIND WORKDIR STUB

KIND is systemd, systemv or upstart. Every directory that the service commands
write to (/etc/systemd/system, /etc/init.d, /etc/rc0.d ... /etc/rc6.d,
/etc/init, /etc/sysconfig, /var/run, /var/lock, /var/log) becomes an empty
tmpfs, /etc and the directory of /sbin/initctl become overlays whose changes
land in a tmpfs, and the machine gets the kind's marks: the directory
/run/systemd/system for systemd, /sbin/initctl (a copy of STUB) for upstart,
neither for System V. Nothing is created outside the namespace's own tmpfs
mounts. Prints "ready" when done and then waits for its standard input to end;
the namespace and everything in it go away with the last process in it.
"""
import os
import shutil
import subprocess
import sys

ETC_DIRS = ["/etc/systemd/system", "/etc/init.d", "/etc/init", "/etc/sysconfig"] + [
    f"/etc/rc{level}.d" for level in range(7)]


class Machine:
    def __init__(self, workdir):
        self.workdir = workdir
        self.private = []  # roots of the mounts made here; only below them may we create

    def mount(self, *args):
        subprocess.run(["mount", *args], check=True)

    def is_private(self, path):
        return any(path == root or path.startswith(root + "/") for root in self.private)

    def make_dirs(self, path):
        """Creates `path`, whose first existing ancestor must lie in our mounts."""
        existing = path
        while not os.path.isdir(existing):
            existing = os.path.dirname(existing)
        if existing != path and not self.is_private(os.path.realpath(existing)):
            raise RuntimeError(f"refusing to create {path} outside the private mounts")
        os.makedirs(path, exist_ok=True)

    def tmpfs(self, path):
        """An empty tmpfs over `path` (followed through symbolic links)."""
        real = os.path.realpath(path)
        if not os.path.isdir(real):
            self.make_dirs(real)
        self.mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", real)
        self.private.append(real)

    def overlay(self, path):
        """`path` as before, but every change goes to a tmpfs of ours."""
        real = os.path.realpath(path)
        tag = real.strip("/").replace("/", "_") or "root"
        upper = os.path.join(self.workdir, tag + "-upper")
        work = os.path.join(self.workdir, tag + "-work")
        os.makedirs(upper)
        os.makedirs(work)
        self.mount("-t", "overlay", "overlay", "-o",
                   f"lowerdir={real},upperdir={upper},workdir={work}", real)
        self.private.append(real)


def main():
    kind, workdir, stub = sys.argv[1], sys.argv[2], sys.argv[3]
    if kind not in ("systemd", "systemv", "upstart"):
        raise SystemExit(f"unknown kind {kind}")
    m = Machine(workdir)
    m.tmpfs(workdir)
    m.overlay("/etc")
    for d in ETC_DIRS:
        m.tmpfs(d)
    m.tmpfs("/run")
    for d in ("/var/run", "/var/lock", "/var/log"):
        real = os.path.realpath(d)
        if m.is_private(real):
            m.make_dirs(real)
        else:
            m.tmpfs(d)
    initctl_dir = os.path.realpath(os.path.dirname("/sbin/initctl"))
    m.overlay(initctl_dir)
    initctl = os.path.join(initctl_dir, "initctl")
    if os.path.lexists(initctl):
        os.remove(initctl)
    if kind == "systemd":
        m.make_dirs("/run/systemd/system")
    elif kind == "upstart":
        shutil.copy(stub, initctl)
        os.chmod(initctl, 0o755)
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
