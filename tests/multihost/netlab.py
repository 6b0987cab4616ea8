"""A small network of hosts on one machine, for tests that need real links between
processes: one network namespace per host, two virtual switches (vde_switch) joined
by a delayed link (wirefilter), one tap device per host on one of the switches, and
partitions made with nftables inside the namespaces.

    servers' switch  --- wirefilter (delay each way) ---  validators' switch
      sim, icap, ctl                                        v1, v2, v3

Addresses are private (10.88.0.0/24) and live only inside the namespaces: no
namespace has a route out, and the machine's own network is never touched. The
test process itself moves into the "ctl" host (enter_control) to reach the others,
and back out before the teardown.

Everything made is recorded and removed by close(), in reverse order, also after a
failure. Needs root; `available()` says why a lab cannot be made.
"""

import ctypes
import os
import shutil
import subprocess
import time

CLONE_NEWNET = 0x40000000
SUBNET = "10.88.0"


def _run(*argv, check=True, input=None):
    r = subprocess.run(list(argv), capture_output=True, text=True, input=input, timeout=60)
    if check and r.returncode != 0:
        raise RuntimeError("%s: exit %d: %s%s" % (" ".join(argv), r.returncode, r.stdout, r.stderr))
    return r


def available():
    """None when a lab can be made here, else the reason it cannot."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in ("ip", "nft", "vde_switch", "vde_plug2tap", "wirefilter"):
        if shutil.which(tool) is None:
            return "%s is not installed (bash scripts/setup)" % tool
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun: tap devices cannot be made"
    name = "qmhprobe%d" % os.getpid()
    r = _run("ip", "netns", "add", name, check=False)
    if r.returncode != 0:
        return "cannot make a network namespace: " + r.stderr.strip()
    _run("ip", "netns", "del", name, check=False)
    return None


def _setns(path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "setns(%s): %s" % (path, os.strerror(err)))
    finally:
        os.close(fd)


class Lab:
    """The hosts and links. `delay`: wirefilter's delay of the link between the two
    switches, in its syntax ("10+5": 10 ms plus up to 5 ms of jitter, each way)."""

    def __init__(self, workdir, delay="10+5"):
        self.dir = str(workdir)
        os.makedirs(self.dir, exist_ok=True)
        self.prefix = "qmh%d" % os.getpid()
        self.hosts = {}          # name -> address
        self._netns = []         # namespaces made, in order
        self._procs = []         # long-lived helpers (taps): Popen
        self._pidfiles = []      # daemons that wrote a pid file (switches, wirefilter)
        self._own_netns = None   # the test process's namespace while it is in ctl
        self.switch = {}
        for side in ("servers", "validators"):
            sock = os.path.join(self.dir, "switch-" + side)
            pidfile = sock + ".pid"
            _run("vde_switch", "-s", sock, "-d", "-p", pidfile)
            self._pidfiles.append(pidfile)
            self.switch[side] = sock
        pidfile = os.path.join(self.dir, "wirefilter.pid")
        _run("wirefilter", "-v", "%s:%s" % (self.switch["servers"], self.switch["validators"]),
             "-d", delay, "--daemon", "--pidfile", pidfile)
        self._pidfiles.append(pidfile)

    # ---- hosts

    def netns(self, host):
        return self.prefix + host

    def exec_prefix(self, host):
        """The command prefix that runs a program on `host`."""
        return ["ip", "netns", "exec", self.netns(host)]

    def add_host(self, host, number, side):
        """A host with the address SUBNET.number on the switch of `side`."""
        ns = self.netns(host)
        _run("ip", "netns", "add", ns)
        self._netns.append(ns)
        address = "%s.%d" % (SUBNET, number)
        log = open(os.path.join(self.dir, "tap-%s.log" % host), "w")
        tap = subprocess.Popen(self.exec_prefix(host) + ["vde_plug2tap", "-s", self.switch[side],
                                                         "tap0"],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        self._procs.append(tap)
        deadline = time.monotonic() + 20
        while _run("ip", "-n", ns, "link", "show", "tap0", check=False).returncode != 0:
            if tap.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("no tap device on %s" % host)
            time.sleep(0.05)
        _run("ip", "-n", ns, "link", "set", "lo", "up")
        _run("ip", "-n", ns, "addr", "add", address + "/24", "dev", "tap0")
        _run("ip", "-n", ns, "link", "set", "tap0", "up")
        self.hosts[host] = address
        return address

    def sysctl(self, host, key):
        """A kernel setting as the host sees it."""
        path = "/proc/sys/" + key.replace(".", "/")
        return _run(*self.exec_prefix(host), "cat", path).stdout.strip()

    def reachable(self, host, address, port, timeout=20.0):
        """Waits until `host` can open a TCP connection to address:port."""
        code = ("import socket,sys,time\n"
                "d=time.monotonic()+%f\n"
                "while True:\n"
                "  try:\n"
                "    socket.create_connection((%r,%d),timeout=2).close(); sys.exit(0)\n"
                "  except OSError:\n"
                "    if time.monotonic()>d: sys.exit(1)\n"
                "    time.sleep(0.1)\n" % (timeout, address, port))
        return _run(*self.exec_prefix(host), "/usr/bin/python3", "-c", code,
                    check=False).returncode == 0

    # ---- partitions

    def partition(self, host, peer):
        """Cuts `host` off from `peer` in both directions, silently: each drops what
        arrives from the other, as a link that fails in the middle."""
        for a, b in ((host, peer), (peer, host)):
            rules = ("table inet qmhcut {\n"
                     "  chain input { type filter hook input priority 0; ip saddr %s drop; }\n"
                     "}\n" % self.hosts[b])
            _run(*self.exec_prefix(a), "nft", "-f", "-", input=rules)

    def heal(self, host, peer):
        for a in (host, peer):
            _run(*self.exec_prefix(a), "nft", "delete", "table", "inet", "qmhcut")

    # ---- the test process

    def enter_control(self, host="ctl"):
        """Moves the calling thread (the test's main thread) into `host`'s namespace."""
        self._own_netns = os.open("/proc/self/ns/net", os.O_RDONLY)
        _setns("/run/netns/" + self.netns(host))

    def leave_control(self):
        if self._own_netns is None:
            return
        libc = ctypes.CDLL(None, use_errno=True)
        libc.setns(self._own_netns, CLONE_NEWNET)
        os.close(self._own_netns)
        self._own_netns = None

    def close(self):
        self.leave_control()
        for p in reversed(self._procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for pidfile in reversed(self._pidfiles):
            try:
                with open(pidfile) as f:
                    pid = int(f.read().strip())
                os.kill(pid, 15)
            except (OSError, ValueError):
                pass
        for ns in reversed(self._netns):
            _run("ip", "netns", "del", ns, check=False)
        self._netns = []
