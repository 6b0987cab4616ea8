"""Three validators on three hosts against one transfer server and one scanner, across
a delayed link, through network faults (netlab.py builds the hosts).

Hosts: the transfer-server simulator, c-icap with ClamAV and a control host (the
test itself) on one switch; validators v1, v2 and v3 on the other; 10 ms (+ up to
5 ms) of delay each way between the switches. Kernel settings are the defaults of a
new network namespace (no tcp_tw_reuse). The run goes through, in turn, each with
its own batch of small files (a few of them the EICAR test file):

1. v1 cut off from the transfer server for 20 s;
2. v1 cut off from the scanner for 20 s (its runs end without a verdict);
3. v1 killed (SIGKILL) while it validates, and started again;
4. the simulator's desync fault on queries and on updates.

Pass: every file gets one final verdict, the right one ("valid", or "infected" for
EICAR), from one validator (the same verdict sent again by the same validator after
an answer lost in a partition is at-least-once delivery, allowed and counted); no
file gets a verdict caused by a fault; v1's /healthz answers 503 within 15 s of each
cut (from the transfer server, from the scanner) and 200 within 15 s of each heal, and
a failed query or update send is logged within 15 s of the cut from the transfer
server; no request goes on a connection that the desync fault put out of step.
"""

import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import netlab  # noqa: E402
from sim import Sim  # noqa: E402

WHY_NOT = netlab.available()
pytestmark = pytest.mark.skipif(WHY_NOT is not None,
                                reason="multi-host test skipped: %s" % WHY_NOT)

SIM_PORT = 8080
ICAP_PORT = 1344
LEASE = 45          # seconds the simulator leases a listed file; the validators are told
HEALTH_WINDOW = 8   # VALIDATOR_HEALTH_WINDOW of the validators
PARTITION = 20      # seconds
PHASE_FILES = 700
PHASE_EICAR = 5
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
FINAL_EXCLUDED = ("validating", "to_be_validated")


def first_failure_logged(log_text, since):
    """Unix time (whole seconds, as the log writes it) of the first failed query or update
    send in `log_text` logged at or after `since`, or None."""
    for line in log_text.splitlines():
        if "level=error" not in line or not ("Failed to send updates" in line or
                                              "Error requesting file transfer" in line):
            continue
        m = re.match(r'time="([^"]+)"', line)
        if not m:
            continue
        at = datetime.datetime.fromisoformat(m.group(1).replace("Z", "+00:00")).timestamp()
        if at >= int(since):
            return at
    return None


def wait_until(predicate, timeout, what, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %s s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Validator:
    """One validator daemon on its own host, with its own install tree."""

    def __init__(self, lab, workdir, name, sim_url, icap_url):
        self.lab = lab
        self.name = name
        self.root = os.path.join(workdir, name)
        os.makedirs(os.path.join(self.root, "bin"))
        os.makedirs(os.path.join(self.root, "config"))
        self.exe = os.path.join(self.root, "bin", "validator")
        shutil.copy2(os.environ["VALIDATOR_BIN"], self.exe)
        self.log = os.path.join(self.root, "validator.log")
        with open(os.path.join(self.root, "config", "validator.yaml"), "w") as f:
            f.write("LuaFilePath: %s\nValidatorID: %s\nMaxRoutines: 3\nFileQueueLimit: 25\n"
                    "UpdateBatchSize: 25\nUpdateMaxInterval: 1\n"
                    "LogConfig:\n  Filename: %s\n"
                    "Servers:\n- ID: 0\n  Name: sim\n  URL: %s\n  Pass: unused\n"
                    % (os.path.join(HERE, "scan.lua"), name, self.log, sim_url))
        self.metrics = "%s:9464" % lab.hosts[name]
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON")}
        self.env.update({"VALIDATOR_METRICS_LISTEN": self.metrics,
                         "VALIDATOR_HEALTH_WINDOW": str(HEALTH_WINDOW),
                         "VALIDATOR_SERVER_LEASE": str(LEASE),
                         "MULTIHOST_ICAP_URL": icap_url})
        self.proc = None
        self.starts = 0

    def start(self):
        self.starts += 1
        out = open(os.path.join(self.root, "stdout-%d.log" % self.starts), "w")
        self.proc = subprocess.Popen(self.lab.exec_prefix(self.name) + [self.exe],
                                     cwd=self.root, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=subprocess.STDOUT)
        out.close()

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(30)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def health(self):
        """(status, body) of /healthz; (0, reason) when it does not answer."""
        try:
            with urllib.request.urlopen("http://%s/healthz" % self.metrics, timeout=3) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()
        except OSError as e:
            return 0, str(e)

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""


class Run:
    """The files of the run, written phase by phase, and what each one should get."""

    def __init__(self, workdir, sim):
        self.dir = os.path.join(workdir, "files")
        self.sim = sim
        self.want = {}  # path -> status
        self.phases = 0

    def add_phase(self):
        self.phases += 1
        d = os.path.join(self.dir, "phase%d" % self.phases)
        os.makedirs(d)
        for i in range(PHASE_FILES):
            p = os.path.join(d, "f%05d.txt" % i)
            with open(p, "wb") as f:
                f.write(b"phase %d file %d\n" % (self.phases, i) + os.urandom(200).hex().encode())
            self.want[p] = "valid"
        for i in range(PHASE_EICAR):
            p = os.path.join(d, "eicar%d.com" % i)
            with open(p, "wb") as f:
                f.write(EICAR)
            self.want[p] = "infected"
        self.sim.add_files(dir=d, ended_ago=3600)

    def wait_done(self, timeout):
        return self.sim.wait_for(lambda st: st["files_total"] == len(self.want)
                                 and st["pending"] == 0, timeout=timeout, interval=0.5)

    def done_fraction(self):
        st = self.sim.state(files=False)
        return 1 - st["pending"] / max(1, st["files_total"])


def test_validators_across_hosts_through_partitions_a_kill_and_a_desync(tmp_path):
    lab = netlab.Lab(tmp_path / "lab")
    cicap_dir = str(tmp_path / "cicap")
    validators = []
    sim = None
    cicap_started = False
    try:
        for host, number, side in (("sim", 2, "servers"), ("icap", 3, "servers"),
                                   ("ctl", 9, "servers"), ("v1", 11, "validators"),
                                   ("v2", 12, "validators"), ("v3", 13, "validators")):
            lab.add_host(host, number, side)
        # Kernel defaults: connections in TIME_WAIT are not reused.
        assert lab.sysctl("v1", "net.ipv4.tcp_tw_reuse") == "2"

        env = dict(os.environ, CICAP_ADDRESS=lab.hosts["icap"], CICAP_PORT=str(ICAP_PORT))
        r = subprocess.run(lab.exec_prefix("icap") + [os.path.join(ROOT, "tests", "servers",
                                                                   "cicap"), "start", cicap_dir],
                           env=env, capture_output=True, text=True, timeout=180)
        cicap_started = True
        assert r.returncode == 0, r.stdout + r.stderr

        lab.enter_control()
        sim = Sim(prefix=lab.exec_prefix("sim"), host=lab.hosts["sim"], port=SIM_PORT,
                  lease=LEASE)
        icap_url = "icap://%s:%d/virus_scan?allow204=on&sizelimit=off&mode=simple" % (
            lab.hosts["icap"], ICAP_PORT)
        for name in ("v1", "v2", "v3"):
            assert lab.reachable(name, lab.hosts["sim"], SIM_PORT), name
            validators.append(Validator(lab, str(tmp_path), name, sim.url, icap_url))
        v1 = validators[0]
        run = Run(str(tmp_path), sim)
        for v in validators:
            v.start()
        for v in validators:
            wait_until(lambda: v.health()[0] == 200 and "ok" in v.health()[1], 60,
                       "%s healthy" % v.name)

        # 1. v1 cut off from the transfer server.
        run.add_phase()
        wait_until(lambda: run.done_fraction() > 0.1, 60, "phase 1 under way")
        status, body = v1.health()
        assert status == 200, body
        cut = time.monotonic()
        cut_wall = time.time()
        lab.partition("v1", "sim")
        wait_until(lambda: v1.health()[0] == 503, cut + 15 - time.monotonic(),
                   "v1 /healthz 503 within 15 s of the cut")
        timings = {"503 after the cut": time.monotonic() - cut}
        # The partition lasts its 20 s whatever happens meanwhile.
        wait_until(lambda: time.monotonic() >= cut + PARTITION, PARTITION + 5, "the partition")
        lab.heal("v1", "sim")
        healed = time.monotonic()
        wait_until(lambda: v1.health()[0] == 200, healed + 15 - time.monotonic(),
                   "v1 /healthz 200 within 15 s of the heal")
        timings["200 after the heal"] = time.monotonic() - healed
        # A dead route shows in the log within seconds, not at the end of a request's
        # whole time-out.
        failed_at = first_failure_logged(v1.log_text(), cut_wall)
        assert failed_at is not None and failed_at - int(cut_wall) <= 15, failed_at
        timings["first failure logged"] = failed_at - cut_wall
        run.wait_done(LEASE + 90)

        # 2. v1 cut off from the scanner: its scans fail and give no verdict. The
        # files come after the cut, so that v1 surely lists some of them meanwhile.
        cut = time.monotonic()
        lab.partition("v1", "icap")
        run.add_phase()
        # Its runs end without a verdict: /healthz says so.
        wait_until(lambda: v1.health()[0] == 503, cut + 15 - time.monotonic(),
                   "v1 /healthz 503 within 15 s of the cut from the scanner")
        timings["503 after the scanner cut"] = time.monotonic() - cut
        wait_until(lambda: time.monotonic() >= cut + PARTITION, PARTITION + 5, "the partition")
        lab.heal("v1", "icap")
        healed = time.monotonic()
        wait_until(lambda: v1.health()[0] == 200, healed + 15 - time.monotonic(),
                   "v1 /healthz 200 within 15 s of the scanner's heal")
        timings["200 after the scanner heal"] = time.monotonic() - healed
        run.wait_done(LEASE + 90)
        assert "multihost scan: no scan" in v1.log_text()

        # 3. v1 killed while it validates, and started again.
        run.add_phase()
        wait_until(lambda: run.done_fraction() > 0.1, 60, "phase 3 under way")
        v1.kill()
        v1.start()
        run.wait_done(LEASE + 90)

        # 4. Connections put out of step by the server.
        sim.faults({"on": "update", "desync": True, "count": 3},
                   {"on": "query", "desync": True, "count": 3})
        run.add_phase()
        run.wait_done(LEASE + 90)
        assert sim.pending_faults() == []

        for v in validators:
            assert v.stop() == 0, v.name + "\n" + v.log_text()[-3000:]

        # Each file: one final verdict, the right one, from one validator.
        files = sim.files()
        assert len(files) == len(run.want)
        wrong, resent = [], 0
        for f in files.values():
            finals = [(h["validator_id"], h["status"]) for h in f["history"]
                      if h["status"] not in FINAL_EXCLUDED]
            if len(set(finals)) != 1 or finals[0][1] != run.want[f["path"]]:
                wrong.append((f["path"], finals))
            resent += len(finals) > 1
        assert wrong == [], "%d files without exactly one right verdict, e.g. %s" % (
            len(wrong), wrong[:5])
        # No request went on a connection after the server put it out of step.
        seen = sim.updates() + sim.queries()
        assert [e["note"] for e in seen if "out of step:" in e["note"]] == []
        print("files: %d, verdicts sent again after a lost answer: %d, /healthz of v1: %s"
              % (len(files), resent, ", ".join("%s %.1f s" % kv for kv in timings.items())))
    finally:
        for v in validators:
            v.stop()
        if sim is not None:
            sim.stop()
        lab.leave_control()
        if cicap_started:
            subprocess.run([os.path.join(ROOT, "tests", "servers", "cicap"), "stop", cicap_dir],
                           capture_output=True, timeout=120)
        lab.close()
