"""A copy-on-write copy of this machine's root, for installing packages.

Run as root inside a fresh mount namespace:

    unshare -m --propagation private python3 overlay_root.py WORKDIR STUB

Mounts a tmpfs on WORKDIR, then an overlay at WORKDIR/root whose lower layer
is "/" and whose upper layer lies in that tmpfs: everything written below
WORKDIR/root (dpkg's database, /opt, /usr, /etc) lands in the tmpfs and goes
away with the namespace. Inside it: /proc, /dev and /sys of the machine,
empty tmpfs mounts on /run (with /run/systemd/system, so the service commands
see systemd) and /tmp, and the service managers' stubs (STUB linked as
systemctl, service, initctl, start, stop, status) in /usr/local/stub-bin;
man-db's index update is switched off.
Prints "ready" and waits for standard input to end.
"""
import os
import subprocess
import sys

STUB_NAMES = ("systemctl", "service", "initctl", "start", "stop", "status")


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def main():
    workdir, stub = sys.argv[1], sys.argv[2]
    mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", workdir)
    upper, work, root = (os.path.join(workdir, n) for n in ("upper", "work", "root"))
    for d in (upper, work, root):
        os.makedirs(d)
    mount("-t", "overlay", "overlay", "-o", f"lowerdir=/,upperdir={upper},workdir={work}", root)
    for d in ("proc", "dev", "sys"):
        mount("--rbind", f"/{d}", os.path.join(root, d))
        mount("--make-rslave", os.path.join(root, d))
    for d in ("run", "tmp"):
        mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", os.path.join(root, d))
    os.makedirs(os.path.join(root, "run/systemd/system"))
    os.makedirs(os.path.join(root, "run/lock"))
    # man-db's index update after each install takes seconds and tests nothing.
    auto_update = os.path.join(root, "var/lib/man-db/auto-update")
    if os.path.lexists(auto_update):
        os.remove(auto_update)
    bin_dir = os.path.join(root, "usr/local/stub-bin")
    os.makedirs(bin_dir, exist_ok=True)
    with open(stub, "rb") as src, open(os.path.join(bin_dir, "svc-stub"), "wb") as dst:
        dst.write(src.read())
    os.chmod(os.path.join(bin_dir, "svc-stub"), 0o755)
    for name in STUB_NAMES:
        os.symlink("svc-stub", os.path.join(bin_dir, name))
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
