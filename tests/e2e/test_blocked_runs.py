"""Runs that block where no interpreter hook reaches, ended by the stop and by the
per-run time budget (VALIDATOR_SCRIPT_TIMEOUT), with the real daemon and the
transfer-server simulator; and the stop's last resort for what nothing reaches.

Each blocked kind gets one file (file-000001 is kinds[0], and so on); the other
files are validated at once. Every other verdict must reach the server, the
daemon must keep its workers, and SIGTERM must end it with status 0 in time.
"""
import ctypes
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import _clean_env, wait_for
from sim import Sim
from test_stop import USER, PASSWORD, configure, log, signal_and_time

# A name that only the silent resolver below is asked about.
HUNG_NAME = "hung.validator-test.example"


def kinds(tmp):
    fifo = os.path.join(tmp, "fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    full_backlog = ("local server = assert(socket.bind('127.0.0.1', 0, 0)) "
                    "local _, port = server:getsockname() local held = socket.tcp() "
                    "held:settimeout(5) assert(held:connect('127.0.0.1', port)) ")
    silent = ("local silent = assert(socket.bind('127.0.0.1', 0)) "
              "local _, sport = silent:getsockname() ")
    rows = [
        ("a backtracking pattern", "string.find(('a'):rep(40), ('a?'):rep(40) .. ('a'):rep(40))"),
        ("the trim on many inner blanks",
         "local s = (' '):rep(40000) .. 'x' .. (' '):rep(40000) .. 'y' s:match('^%s*(.-)%s*$')"),
        ("os.execute", "os.execute('sleep 600')"),
        ("io.popen read", "io.popen('sleep 600'):read('*a')"),
        ("io.read on the daemon's input", "while true do io.read() end"),
        ("io.open of a FIFO without a writer", "io.open('%s')" % fifo),
        ("accept without a time-out", "assert(socket.bind('127.0.0.1', 0)):accept()"),
        ("connect to a full backlog", full_backlog + "socket.tcp():connect('127.0.0.1', port)"),
        ("connect to a full backlog with settimeout(100)",
         full_backlog + "local c = socket.tcp() c:settimeout(100) c:connect('127.0.0.1', port)"),
        ("mysql connect to a server that never greets",
         silent + "require('mysql').new():connect({host = '127.0.0.1', port = sport, "
                  "user = 'u', password = 'p'})"),
        ("a hook function that loops", "debug.sethook(function() while true do end end, '', 1)"),
        ("a finaliser that loops",
         "local p = newproxy(true) getmetatable(p).__gc = function() while true do end end "
         "p = nil collectgarbage()"),
        ("a debug library table cleared of the stop",
         "for k in pairs(debug.getregistry()) do if type(k) == 'userdata' then "
         "debug.getregistry()[k] = nil end end while true do end"),
    ]
    if os.geteuid() == 0:
        rows += [
            ("socket.dns.toip with a silent resolver", "socket.dns.toip('%s')" % HUNG_NAME),
            ("connect by name with a silent resolver",
             "socket.connect('%s', 80)" % HUNG_NAME),
            ("socket.http with a silent resolver",
             "require('socket.http').request('http://%s/')" % HUNG_NAME),
        ]
    return rows


SCRIPT = r'''
socket = require("socket")
local n = tonumber(env.FileId:match("%d+"))
local kinds = { KINDS }
if n > #kinds then update_status("valid", 1) return end
kqlog("blocking " .. n)
MARK
kinds[n]()
update_status("after", 0)
'''


def script(rows, verdict_first):
    body = ",\n".join("function() %s end" % code for _, code in rows)
    mark = 'update_status("valid", 1)' if verdict_first else ""
    return SCRIPT.replace("KINDS", body).replace("MARK", mark)


class SilentResolver:
    """A DNS server on port 53 (UDP and TCP) of a loopback address of this test run's
    own (127.x.y.77 from the process id, so that runs side by side do not meet) that
    takes every query and never answers, and a resolv.conf that points at it."""

    def __init__(self, directory):
        pid = os.getpid()
        self.address = "127.%d.%d.77" % (1 + (pid >> 8) % 254, pid % 256)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((self.address, 53))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # The test before may have left connections to it in TIME_WAIT.
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((self.address, 53))
        self.tcp.listen(64)
        self.conf = os.path.join(directory, "resolv.conf")
        with open(self.conf, "w") as f:
            f.write("nameserver %s\noptions timeout:30 attempts:5\n" % self.address)

    def close(self):
        self.udp.close()
        self.tcp.close()


def start_with_resolver(tree, resolver, env):
    """Starts the daemon in a mount namespace of its own whose /etc/resolv.conf is
    the silent resolver's (root only)."""
    libc = ctypes.CDLL(None, use_errno=True)

    def enter():
        clone_newns, ms_rec, ms_private, ms_bind = 0x00020000, 0x4000, 1 << 18, 4096
        if libc.unshare(clone_newns) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        if libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0:
            raise OSError(ctypes.get_errno(), "mount private")
        if libc.mount(resolver.conf.encode(), b"/etc/resolv.conf", None, ms_bind, None) != 0:
            raise OSError(ctypes.get_errno(), "mount resolv.conf")

    out = open(tree.path("stdout.log"), "w")
    err = open(tree.path("stderr.log"), "w")
    p = subprocess.Popen([tree.exe], cwd=tree.root, env=_clean_env(env), stdout=out, stderr=err,
                         stdin=subprocess.PIPE, text=True, preexec_fn=enter)
    p._logs = (out, err)
    tree.procs.append(p)
    return p


def mysql_env():
    return {k: v for k, v in os.environ.items() if k.startswith("VALIDATOR_TEST_MYSQL")}


@pytest.fixture
def resolver(tmp_path):
    if os.geteuid() != 0:
        yield None
        return
    r = SilentResolver(str(tmp_path))
    yield r
    r.close()


def metric(text, name):
    total = 0.0
    for line in text.splitlines():
        if line.startswith(name + "{") or line.startswith(name + " "):
            total += float(line.rsplit(" ", 1)[1])
    return total


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_every_blocked_kind_ends_at_the_stop(tree, tmp_path, resolver):
    rows = kinds(str(tmp_path))
    plain = 20
    with Sim(files=len(rows) + plain, lease=600, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim], script(rows, verdict_first=True),
                  "UpdateBatchSize: 1000\nUpdateMaxInterval: 600\n")
        text = tree.read("config/validator.yaml").replace("MaxRoutines: 3\n",
                                                          "MaxRoutines: %d\n" % (len(rows) + 2))
        tree.config(text)
        env = mysql_env()
        proc = start_with_resolver(tree, resolver, env) if resolver else tree.start(env=env)
        wait_for(lambda: log(tree).count("msg=\"blocking ") == len(rows), timeout=60,
                 what="every blocked run")
        wait_for(lambda: log(tree).count('msg="Updating status"') == len(rows) + plain,
                 timeout=60, what="every verdict queued")
        code, took = signal_and_time(proc)
        print("stop with %d blocked kinds took %.2f s" % (len(rows), took))
        text = log(tree)
        assert code == 0, tree.stderr() + text
        assert took < 10
        warnings = re.findall(r'Validation script interrupted at stop.*FileId=file-0*(\d+)', text)
        assert sorted(int(n) for n in warnings) == list(range(1, len(rows) + 1)), text
        assert "abandoned" not in text
        assert "Lua Processing failed" not in text
        assert sim.state(files=False)["counts"].get("valid", 0) == len(rows) + plain


def test_every_blocked_kind_ends_at_the_budget_and_the_daemon_goes_on(tree, tmp_path, resolver):
    rows = kinds(str(tmp_path))
    plain = 20
    port = free_port()
    with Sim(files=len(rows) + plain, lease=2, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim], script(rows, verdict_first=False), "UpdateMaxInterval: 1\n")
        text = tree.read("config/validator.yaml").replace("MaxRoutines: 3\n",
                                                          "MaxRoutines: %d\n" % (len(rows) + 2))
        tree.config(text)
        env = dict(mysql_env(), VALIDATOR_SCRIPT_TIMEOUT="1.5",
                   VALIDATOR_METRICS_LISTEN="127.0.0.1:%d" % port)
        proc = start_with_resolver(tree, resolver, env) if resolver else tree.start(env=env)
        began = time.monotonic()

        def timed_out():
            return set(int(n) for n in re.findall(
                r'ran past its time budget of 1.5 s \(VALIDATOR_SCRIPT_TIMEOUT\).*FileId=file-0*(\d+)',
                log(tree)))

        wait_for(lambda: timed_out() == set(range(1, len(rows) + 1)), timeout=60,
                 what="every blocked run at its budget")
        print("every blocked kind ended at its budget %.2f s after the start" %
              (time.monotonic() - began))
        # The plain files are all validated; the blocked ones keep their state and
        # are listed again once their lease ends, and time out again.
        sim.wait_for(lambda s: s["counts"].get("valid", 0) == plain, timeout=60)
        wait_for(lambda: log(tree).count("msg=\"blocking 1\"") >= 2, timeout=60,
                 what="a blocked file listed and run again")
        metrics = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/metrics" % port],
                                 capture_output=True, text=True, timeout=30).stdout
        assert metric(metrics, "quillon_validator_scripts_timed_out_total") >= len(rows)
        code, took = signal_and_time(proc)
        text = log(tree)
        assert code == 0, tree.stderr() + text
        assert took < 10
        counts = sim.state(files=False)["counts"]
        assert counts.get("valid", 0) == plain
        assert counts.get("after", 0) == 0 and "Lua Processing failed" not in text
        assert "continuing with a fresh Lua state" in text


def test_os_exit_fails_the_run_and_the_daemon_goes_on(tree):
    with Sim(files=40, lease=600, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim],
                  'local n = tonumber(env.FileId:match("%d+"))\n'
                  'if n % 2 == 0 then os.exit(3) end\n'
                  'update_status("valid", 1)\n')
        proc = tree.start()
        sim.wait_for(lambda s: s["counts"].get("valid", 0) == 20 and
                     s["counts"].get("to_be_validated", 0) == 20 and
                     len(re.findall("os.exit is not available", log(tree))) >= 20, timeout=60)
        assert proc.poll() is None
        code, _ = signal_and_time(proc)
        assert code == 0
        assert '- \\"<string>:2: os.exit is not available to validation scripts' in log(tree)


def test_the_last_resort_abandons_what_no_stop_reaches(tree):
    # A finaliser that loops, collected inside a coroutine: the interpreter runs it with
    # the coroutine's hooks off, and only the main thread's are turned back on.
    with Sim(files=30, lease=600, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim],
                  'local n = tonumber(env.FileId:match("%d+"))\n'
                  'update_status("valid", 1)\n'
                  'if n <= 2 then coroutine.wrap(function()\n'
                  '  local p = newproxy(true) getmetatable(p).__gc = function() while true do end end\n'
                  '  p = nil collectgarbage() end)() end\n',
                  "UpdateBatchSize: 1000\nUpdateMaxInterval: 600\nMaxRoutines: 4\n")
        text = tree.read("config/validator.yaml").replace("MaxRoutines: 3\n", "")
        tree.config(text)
        proc = tree.start()
        wait_for(lambda: log(tree).count('msg="Updating status"') == 30, timeout=60,
                 what="every verdict queued")
        code, took = signal_and_time(proc)
        text = log(tree)
        print("stop with two runs beyond reach took %.2f s" % took)
        assert code == 0, tree.stderr() + text
        assert took < 10
        abandoned = [l for l in text.splitlines() if "Script worker abandoned at stop" in l]
        assert len(abandoned) == 2, text
        for line in abandoned:
            assert re.search(r"Path=\S+file-00000[12]\.dat", line), line
        assert 'msg="Validator stopped"' in text.splitlines()[-1]
        assert sim.state(files=False)["counts"].get("valid", 0) == 30


def test_socket_http_keeps_its_15_seconds_while_the_resolver_is_silent(tree, resolver):
    if resolver is None:
        pytest.skip("needs root for a private /etc/resolv.conf")
    with Sim(files=1, lease=600, user=USER, password=PASSWORD) as sim:
        configure(tree, [sim],
                  'local t0 = require("socket").gettime()\n'
                  'local ok, err = pcall(require("socket.http").request, "http://%s/")\n'
                  'update_status(ok and "answered" or "failed", 0, string.format("%%.1f %%s", '
                  'require("socket").gettime() - t0, tostring(err)))\n' % HUNG_NAME,
                  "UpdateMaxInterval: 1\n")
        proc = start_with_resolver(tree, resolver, {})
        sim.wait_for(lambda s: s["counts"].get("failed", 0) == 1, timeout=60)
        line = [l for l in log(tree).splitlines() if 'msg="Updating status"' in l][0]
        took = float(re.search(r'ErrorDescription="([0-9.]+) ', line).group(1))
        print("socket.http with a silent resolver failed after %.1f s" % took)
        assert 14.5 <= took < 17, line
        assert "Resolving timed out after 15000 milliseconds" in line
        code, _ = signal_and_time(proc)
        assert code == 0
